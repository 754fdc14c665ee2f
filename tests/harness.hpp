// The suite's harness, a header for each of its jobs:
//  - run.hpp: running the dirtree binary as a user runs it, with the child
//    set up in ways no tree can provoke (run.cpp);
//  - trees.hpp: the trees the tests make, and their listings as the simplest
//    walk makes them (trees.cpp);
//  - mounts.hpp: the file systems the tests mount (mounts.cpp).
#pragma once

#include "mounts.hpp"
#include "run.hpp"
#include "trees.hpp"
