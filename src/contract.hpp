// The contracts that comments state, checked where a build asks for them
// (DIRTREE_CHECK_CONTRACTS: the contracts preset, and the unit tests): a
// broken contract stops the program at once with a trap, which needs
// nothing beyond the compiler, so that the program still needs the C
// library alone.  Elsewhere a check is not compiled at all.
#pragma once

#if defined(DIRTREE_CHECK_CONTRACTS)
#define DIRTREE_EXPECT(condition) ((condition) ? (void)0 : __builtin_trap())
#else
#define DIRTREE_EXPECT(condition) ((void)0)
#endif
