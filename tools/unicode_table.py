#!/usr/bin/env python3
r"""Writes src/unicode_table.hpp, how each Unicode character shows on a
terminal, and tests/unicode_lists.hpp, what the tests hold it against.

Usage: python3 tools/unicode_table.py [DATA_DIR [OUT_DIR]]

DATA_DIR is Unicode's character database as Debian's unicode-data installs
it (default /usr/share/unicode); the files are written below OUT_DIR
(default the project's root, where src/ and tests/ are).  The tables are
committed, so building needs neither Python nor these files.  The table records the version of the data
it was made from; a test regenerates it and compares where the installed
data has that version.  Moving the table to a newer Unicode is a change of
its own: run this and commit the result.

This is the one full statement of the rule by which a terminal shows a
name (src/terminal_rule.hpp applies it; the man page says briefly what a
person sees).  Each character is shown as it is or named by an escape, as
bash's $'...' writes it: \a \b \t \n \v \f \r for those controls, \xHH for
any other ASCII character and for each byte that is not part of valid
UTF-8, \uHHHH or \UHHHHHHHH (upper-case hex, 4 or 8 digits) for any other
code point; a backslash that is shown is written \\.  So no two names look
alike through a character that shows nothing, no name looks deeper in the
tree than it is, and the screen gives back every byte of the name.

Each code point has one class, given in this order, each step overriding
the ones before it:

  1. By general category: edge for U+0020, U+3000 and private use (Co);
     hidden for Cc, Cf, Cs, Cn (unassigned, noncharacters), Zl, Zp and the
     other space separators (Zs); mark for Mn, Mc and Me; visible for
     everything else.  So the Prepended_Concatenation_Mark characters
     (U+0600-0605, U+06DD, U+070F and others), format characters, are
     hidden: a terminal cannot draw a mark that spans the characters after
     it.
  2. hidden for every Default_Ignorable_Code_Point (so U+034F and U+17B4,
     marks by category, are hidden), for characters first assigned after
     Unicode 14.0 (DerivedAge.txt: the C library and terminals of Debian 12
     draw them as nothing), for U+2800 and the characters drawn blank
     (U+FFFC, U+1D159, U+16FE4, and U+1D3D, whose glyph in DejaVu Sans
     Mono Oblique, the font Debian's terminals fall back on for it, is
     empty), and for the ideographic variation
     selectors U+E0100-E01EF, variants that no terminal draws and of which
     nothing on the machine says which pairs are registered.
  3. The context classes zwnj, zwj, selector and tag for their code points,
     jamo_vowel and jamo_final for the Hangul conjoining vowels and finals
     (HangulSyllableType.txt: V and T), and modifier for the emoji
     modifiers (emoji/emoji-data.txt: Emoji_Modifier, the skin tones), that
     step 2 left visible.

How each class is shown:

  visible    as it is.
  hidden     escaped.
  edge       as it is inside a name; a run of edge characters, with the
             marks on its members that would be shown there, that touches
             the start or the end of a name is escaped whole.
  mark       as it is right after a unit that is shown (a space inside a
             name included), where three conditions hold: its Script_
             Extensions (ScriptExtensions.txt, else Scripts.txt) name no
             script but Common or Inherited, or share one with those of its
             base, the last unit before it that is not a mark, a joiner or a
             selector (a script's mark on a letter of another script, on a
             space, a digit or an emoji is drawn as nothing or as a stray
             dot); and a nonspacing mark (Mn) is not the same code point as
             the mark right before it (a mark repeated draws over itself).
             Elsewhere it is escaped: first in a name it would draw over the
             indent, after an escaped unit on the escape's last digit.
  zwnj       U+200C: as it is right after a virama (canonical combining
             class 9), or between a letter of joining type L or D and one of
             type R or D with only marks between (extracted/
             DerivedJoiningType.txt): RFC 5892, appendix A.1, its
             transparent characters narrowed to marks; in the second case
             only where the marks after it are shown too, since between a
             letter and an escape it does nothing.
  zwj        U+200D: as it is right after a virama (RFC 5892, A.2).
  selector   U+FE00-FE0F, U+180B-180D, U+180F: as they are right after a
             shown character with which they form a pair listed in
             StandardizedVariants.txt or emoji/emoji-variation-sequences.txt.
             A selector right after another one is escaped.
  tag        U+E0020-E007F: escaped.
  modifier   U+1F3FB-1F3FF: as it is right after a shown Emoji_Modifier_Base
             character (emoji/emoji-data.txt), which it colours.  Elsewhere
             some terminals give it no cell and draw it into the one before
             (first in a name, into the indent), so it is escaped.
  jamo_vowel as it is right after a shown leading consonant (L).
  jamo_final as it is right after a shown jamo_vowel or LV syllable.
             So a modern syllable written in jamo (L V, L V T), as file
             systems that decompose names store it, is shown as it is, and a
             vowel or final out of a syllable, which terminals give no cell,
             is escaped.

What is shown of a unit that is escaped is escaped too where it would have
been shown only because of it: a mark on it, a joiner after a virama that
is escaped, a vowel after an escaped consonant.

Listed sequences are shown whole, as they are, whatever the classes of
their members: the emoji ZWJ sequences of emoji/emoji-test.txt (of any
qualification) and the RGI_Emoji_Tag_Sequence list of emoji/
emoji-sequences.txt, each made only of characters assigned in Unicode 14.0
or earlier, matched where a shown character begins one, the longest first.
They are looked up in a trie of their code points, its edges in a hash
table that no search crosses more than MOST_PROBES slots of, so that
finding the longest at a character takes a bounded step for each character
it spans, whatever follows it and however many sequences share its
beginning.
Anywhere else a ZWJ (but after a virama) and a tag are escaped.

Each shown character that the context rules look at carries flags: virama,
joins_next (joining type L or D), joins_previous (R or D), nonspacing (Mn),
leading_jamo (L), lv_syllable (LV), sequence_start (the first character
of a listed sequence) and modifier_base (Emoji_Modifier_Base); and a script
set: for a mark, the scripts its
Script_Extensions name, none for Common and Inherited; for any other
character, those of its scripts that some mark names.
"""

import os
import re
import sys

LAST = 0x10FFFF
CLASSES = ["visible", "hidden", "edge", "mark", "zwnj", "zwj", "selector", "tag", "jamo_vowel",
           "jamo_final", "modifier"]
FLAGS = ["virama", "joins_next", "joins_previous", "nonspacing", "leading_jamo", "lv_syllable",
         "sequence_start", "modifier_base"]
CLASS_BITS = 4
SCRIPT_SHIFT = CLASS_BITS + len(FLAGS)
CODE_SHIFT = 32
HIDDEN_CATEGORIES = {"Cc", "Cf", "Cs", "Cn", "Zl", "Zp"}
EDGE_SPACES = [0x0020, 0x3000]
DRAWN_BLANK = [0x2800, 0xFFFC, 0x1D159, 0x16FE4, 0x1D3D]
IDEOGRAPHIC_SELECTORS = (0xE0100, 0xE01EF)
LAST_AGE_SHOWN = (14, 0)
# The most slots that the search for a child in the trie of listed
# sequences looks at: the table of its edges is made large enough.
MOST_PROBES = 16
CONTEXT = [("zwnj", 0x200C, 0x200C), ("zwj", 0x200D, 0x200D),
           ("selector", 0xFE00, 0xFE0F), ("selector", 0x180B, 0x180D),
           ("selector", 0x180F, 0x180F), ("tag", 0xE0020, 0xE007F)]
NO_SCRIPT = {"Zyyy", "Zinh"}  # Common, Inherited


def records(path):
    """The fields of each data line of a UCD file, comments and blanks dropped."""
    with open(path, encoding="utf-8") as data:
        for line in data:
            body = line.split("#")[0].strip()
            if body:
                yield [field.strip() for field in body.split(";")]


def code_range(field):
    bounds = [int(b, 16) for b in field.split("..")]
    return bounds[0], bounds[-1]


def ranges_with(path, value, column=1):
    """The code point ranges whose field `column` is `value`."""
    return [code_range(f[0]) for f in records(path) if len(f) > column and f[column] == value]


def version_of(path):
    with open(path, encoding="utf-8") as data:
        found = re.match(r"# \S+-(\d+\.\d+\.\d+)\.txt", data.readline())
    return found.group(1) if found else None


def sequences(path, kinds=None):
    """The code point sequences of a sequence file, of the kinds named."""
    return [[int(c, 16) for c in f[0].split()] for f in records(path)
            if kinds is None or (len(f) > 1 and f[1] in kinds)]


def emoji_test_sequences(path):
    """The sequences of emoji-test.txt that hold a ZWJ, of any qualification."""
    return [codes for codes in sequences(path) if 0x200D in codes]


def scripts(data, what):
    """The script set of each code point, as an index into the distinct
    sets; the sets, each as the bits of the scripts it holds; and how many
    scripts those bits stand for.  The scripts are those that some mark
    names, so for any other character only those count; index 0 is the empty
    set, that of a mark of no script and of a character of none of them."""
    short = {f[2]: f[1] for f in records(f"{data}/PropertyValueAliases.txt") if f[0] == "sc"}
    script = ["Zzzz"] * (LAST + 1)
    for f in records(f"{data}/Scripts.txt"):
        low, high = code_range(f[0])
        script[low:high + 1] = [short[f[1]]] * (high + 1 - low)
    extensions = {}
    for f in records(f"{data}/ScriptExtensions.txt"):
        low, high = code_range(f[0])
        for code in range(low, high + 1):
            extensions[code] = frozenset(f[1].split())

    def named(code):
        return extensions.get(code, frozenset([script[code]])) - NO_SCRIPT

    marked = sorted(set().union(*(named(c) for c in range(LAST + 1) if what[c] == "mark")))
    bit = {name: i for i, name in enumerate(marked)}
    sets, index, script_of = [0], {0: 0}, [0] * (LAST + 1)
    for code in range(LAST + 1):
        if what[code] not in ("visible", "mark", "jamo_vowel", "jamo_final"):
            continue
        bits = sum(1 << bit[name] for name in named(code) if name in bit)
        if bits not in index:
            index[bits] = len(sets)
            sets.append(bits)
        script_of[code] = index[bits]
    return script_of, sets, len(marked)


def two_stage(values):
    """The two-stage table of `values`, one per code point, with the block
    size that makes it smallest: (shift, the block of each 2**shift code
    points, the blocks' entries one after another, the distinct values),
    each entry an index into the distinct values."""
    properties = sorted(set(values))
    index = {value: i for i, value in enumerate(properties)}
    best = None
    for shift in range(4, 11):
        size = 1 << shift
        found, block_of, blocks = {}, [], []
        for start in range(0, len(values), size):
            block = tuple(index[v] for v in values[start:start + size])
            if block not in found:
                found[block] = len(found)
                blocks.extend(block)
            block_of.append(found[block])
        entry = 1 if len(properties) <= 256 else 2
        cost = len(block_of) * (1 if len(found) <= 256 else 2) + len(blocks) * entry
        if best is None or cost < best[0]:
            best = (cost, shift, block_of, blocks)
    return best[1], best[2], best[3], properties


def trie(listed):
    """The trie of the code point sequences `listed`: for each node, the
    root 0 first, its parent, the code point that leads to it (0 for the
    root) and whether it ends a listed sequence."""
    children, parent, code_of, ends = [{}], [0], [0], [False]
    for codes in listed:
        node = 0
        for code in codes:
            if code not in children[node]:
                children[node][code] = len(children)
                children.append({})
                parent.append(node)
                code_of.append(code)
                ends.append(False)
            node = children[node][code]
        ends[node] = True
    return parent, code_of, ends


def packed_utf8(code):
    """The UTF-8 of `code` in one 32-bit number, its first byte highest and
    zeros after its last."""
    encoded = chr(code).encode()
    return int.from_bytes(encoded + bytes(4 - len(encoded)), "big")


def edge_slot(node, packed, bits):
    """Where the search for the child of `node` along the character
    `packed` begins in a table of 2**bits slots; what terminal_rule.hpp
    computes, in 32-bit arithmetic."""
    mixed = ((packed ^ (node * 0x9E3779B9 & 0xFFFFFFFF)) * 0x85EBCA6B) & 0xFFFFFFFF
    return mixed >> (32 - bits)


def edge_table(parent, code_of, most_probes):
    """The trie's edges in an open-addressed table: the fewest bits of
    slots (at least twice as many as edges) for which no search looks at
    more than `most_probes` slots, and the table, each slot a child, 0 for
    none.  A search ends at its child or at an empty slot, so it looks at
    most at the longest run of full slots and one more."""
    bits = max(1, (2 * len(parent) - 1).bit_length())
    while True:
        slots = [0] * (1 << bits)
        for child in range(1, len(parent)):
            at = edge_slot(parent[child], packed_utf8(code_of[child]), bits)
            while slots[at]:
                at = (at + 1) % len(slots)
            slots[at] = child
        run = longest = 0
        for child in slots + slots:  # twice round: a run may wrap
            run = run + 1 if child else 0
            longest = max(longest, run)
        if longest < len(slots) and longest + 1 <= most_probes:
            return bits, slots
        bits += 1


def c_type(values):
    """The smallest unsigned type that holds each of `values`."""
    for bits in (8, 16, 32, 64):
        if max(values) < 1 << bits:
            return f"std::uint{bits}_t"
    raise ValueError("no type holds these values")


def c_array(values, width=100):
    """`values` as the lines of a C initializer list, indented by four."""
    lines, line = [], "   "
    for value in values:
        if len(line) + 2 + len(str(value)) > width:
            lines.append(line)
            line = "   "
        line += f" {value},"
    lines.append(line)
    return "\n".join(lines)


def main():
    data = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))
    version = version_of(f"{data}/DerivedCoreProperties.txt")

    category = ["Cn"] * (LAST + 1)
    virama = set()
    first = None
    for f in records(f"{data}/UnicodeData.txt"):
        code, name, cat = int(f[0], 16), f[1], f[2]
        if name.endswith(", First>"):
            first = code
            continue
        start = first if name.endswith(", Last>") else code
        first = None
        category[start:code + 1] = [cat] * (code + 1 - start)
        if f[3] == "9":
            virama.add(code)

    what = ["visible"] * (LAST + 1)
    for code in range(LAST + 1):
        cat = category[code]
        if code in EDGE_SPACES or cat == "Co":
            what[code] = "edge"
        elif cat in HIDDEN_CATEGORIES or cat == "Zs":
            what[code] = "hidden"
        elif cat in ("Mn", "Mc", "Me"):
            what[code] = "mark"
    hidden = ranges_with(f"{data}/DerivedCoreProperties.txt", "Default_Ignorable_Code_Point")
    too_new = set()
    for f in records(f"{data}/DerivedAge.txt"):
        if tuple(int(n) for n in f[1].split(".")) > LAST_AGE_SHOWN:
            low, high = code_range(f[0])
            hidden.append((low, high))
            too_new.update(range(low, high + 1))
    hidden += [(code, code) for code in DRAWN_BLANK] + [IDEOGRAPHIC_SELECTORS]
    for low, high in hidden:
        what[low:high + 1] = ["hidden"] * (high + 1 - low)
    for kind, low, high in CONTEXT:
        what[low:high + 1] = [kind] * (high + 1 - low)
    hangul = f"{data}/HangulSyllableType.txt"
    for kind, value in (("jamo_vowel", "V"), ("jamo_final", "T")):
        for low, high in ranges_with(hangul, value):
            for code in range(low, high + 1):
                if what[code] == "visible":
                    what[code] = kind
    emoji_data = f"{data}/emoji/emoji-data.txt"
    for low, high in ranges_with(emoji_data, "Emoji_Modifier"):
        for code in range(low, high + 1):
            if what[code] == "visible":
                what[code] = "modifier"

    flags = [0] * (LAST + 1)

    def flag(name, ranges):
        for low, high in ranges:
            for code in range(low, high + 1):
                if what[code] in ("visible", "mark"):
                    flags[code] |= 1 << FLAGS.index(name)

    listed = emoji_test_sequences(f"{data}/emoji/emoji-test.txt") + sequences(
        f"{data}/emoji/emoji-sequences.txt", {"RGI_Emoji_Tag_Sequence"})
    listed = sorted({tuple(codes) for codes in listed if not too_new.intersection(codes)},
                    key=lambda codes: "".join(map(chr, codes)).encode())

    joining = f"{data}/extracted/DerivedJoiningType.txt"
    flag("virama", [(code, code) for code in virama])
    flag("joins_next", ranges_with(joining, "L") + ranges_with(joining, "D"))
    flag("joins_previous", ranges_with(joining, "R") + ranges_with(joining, "D"))
    flag("nonspacing", [(code, code) for code in range(LAST + 1) if category[code] == "Mn"])
    flag("leading_jamo", ranges_with(hangul, "L"))
    flag("lv_syllable", ranges_with(hangul, "LV"))
    flag("sequence_start", [(codes[0], codes[0]) for codes in listed])
    flag("modifier_base", ranges_with(emoji_data, "Emoji_Modifier_Base"))
    # The lookup rests on these: the ASCII run, which looks up nothing, takes
    # no character that begins a sequence, and every sequence begins with a
    # character that carries the flag.
    for codes in listed:
        assert not 0x20 < codes[0] < 0x7F, f"a listed sequence begins with ASCII: {codes}"
        assert flags[codes[0]] & 1 << FLAGS.index("sequence_start"), f"unflagged start: {codes}"
    trie_parent, trie_code, trie_ends = trie(listed)
    edge_bits, edge_slots = edge_table(trie_parent, trie_code, MOST_PROBES)

    script_of, script_sets, script_bits = scripts(data, what)
    packed = [script_of[code] << SCRIPT_SHIFT | flags[code] << CLASS_BITS | CLASSES.index(what[code])
              for code in range(LAST + 1)]
    shift, block_of, blocks, properties = two_stage(packed)
    words = (script_bits + 63) // 64
    starts = [(code, packed[code]) for code in range(LAST + 1)
              if code == 0 or packed[code] != packed[code - 1]]

    pairs = sorted({(s[0], s[1]) for s in
                    sequences(f"{data}/StandardizedVariants.txt") +
                    sequences(f"{data}/emoji/emoji-variation-sequences.txt")})

    def utf8(codes):
        return "".join(f"\\x{b:02X}" for b in "".join(map(chr, codes)).encode())

    program = [f"""\
// Generated from Unicode {version} by `python3 tools/unicode_table.py`, run
// from the project's root; do not edit.  It writes this file and
// tests/unicode_lists.hpp, the lists that only the tests read.  The rule
// that these tables serve is stated there.
#pragma once

#include <cstdint>

namespace unicode {{
// clang-format off

// The version of Unicode whose data made these tables.
inline constexpr char version[] = "{version}";

// Characters first assigned in a later version than this one, major and
// minor, are escaped.
inline constexpr unsigned last_age_shown[] = {{{LAST_AGE_SHOWN[0]}, {LAST_AGE_SHOWN[1]}}};

enum class char_class : std::uint8_t {{
{"".join(f"  {name},{chr(10)}" for name in CLASSES)}}};

// Properties that the context rules look at, of shown characters only.
enum flag : std::uint8_t {{
{"".join(f"  {name} = 1 << {i},{chr(10)}" for i, name in enumerate(FLAGS))}}};

// The properties of a code point, packed: its class in the low bits, its
// flags above them, and above those its script set, an index into
// `script_sets`.
inline constexpr unsigned class_bits = {CLASS_BITS}, script_shift = {SCRIPT_SHIFT};

// Sets of scripts, each the bits of the {script_bits} scripts that marks name; the
// first is the empty set.
inline constexpr unsigned script_words = {words};

namespace table {{

// The properties of each code point as a two-stage table, for the lookup:
// the code points in blocks of 2**block_shift; `block_of` gives each
// block's place among the distinct blocks, whose entries stand one after
// another in `block_entries`, each an index into `properties`.
inline constexpr unsigned block_shift = {shift};
inline constexpr {c_type(block_of)} block_of[] = {{
{c_array(block_of)}
}};
inline constexpr {c_type(blocks)} block_entries[] = {{
{c_array(blocks)}
}};
inline constexpr {c_type(properties)} properties[] = {{
{c_array(properties)}
}};

inline constexpr std::uint64_t script_sets[][script_words] = {{
{c_array(["{" + ", ".join(f"0x{bits >> 64 * w & (1 << 64) - 1:X}" for w in range(words)) + "}"
          for bits in script_sets])}
}};

// Each variation sequence as base << 21 | selector, in order.
inline constexpr std::uint64_t variation_pairs[] = {{
"""]
    for base, selector in pairs:
        program.append(f"    std::uint64_t{{0x{base:05X}}} << 21 | 0x{selector:05X},\n")
    program.append(f"""\
}};

// The sequences shown whole, the emoji ZWJ sequences and the RGI emoji tag
// sequences (tests/unicode_lists.hpp lists them), as a trie of their code
// points, for the lookup.  Node
// 0 is the root; `trie_parent` and `trie_utf8` give each other node's
// parent and the character that leads to it from there, its UTF-8 in one
// number, first byte highest and zeros after its last; `trie_ends` tells
// whether a node ends a sequence.  The child of a node along a character
// is found in `trie_edges`, 2**trie_edge_bits slots that each hold a
// child, 0 for none: from the slot that terminal_rule.hpp computes of the
// two, in at most trie_most_probes slots, the first that holds that child
// or none.
inline constexpr {c_type(trie_parent)} trie_parent[] = {{
{c_array(trie_parent)}
}};
inline constexpr std::uint32_t trie_utf8[] = {{
{c_array([f"0x{packed_utf8(code):08X}" if code else "0" for code in trie_code])}
}};
inline constexpr bool trie_ends[] = {{
{c_array(["true" if e else "false" for e in trie_ends])}
}};
inline constexpr unsigned trie_edge_bits = {edge_bits}, trie_most_probes = {MOST_PROBES};
inline constexpr {c_type(edge_slots)} trie_edges[] = {{
{c_array(edge_slots)}
}};
}}  // namespace table

using table::block_entries;
using table::block_of;
using table::block_shift;
using table::properties;
using table::script_sets;
using table::trie_edge_bits;
using table::trie_edges;
using table::trie_ends;
using table::trie_most_probes;
using table::trie_parent;
using table::trie_utf8;
using table::variation_pairs;

// clang-format on
}}  // namespace unicode
""")

    tests = [f"""\
// Generated from Unicode {version} by `python3 tools/unicode_table.py`, run
// from the project's root; do not edit.  It writes this file and
// src/unicode_table.hpp.  What the tests hold the program's tables against:
// the properties of every code point as ranges, and the sequences shown
// whole as a list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "unicode_table.hpp"

namespace unicode {{
// clang-format off

// Ranges of code points of one set of properties, in order: each entry
// holds the range's first code point above bit {CODE_SHIFT} and its properties
// below, and a range ends where the next begins.
inline constexpr unsigned code_shift = {CODE_SHIFT};

namespace lists {{
using enum char_class;
constexpr std::uint64_t r(char32_t first, char_class what, unsigned flags = 0,
                          unsigned script = 0) {{
  return std::uint64_t{{first}} << code_shift | script << script_shift | flags << class_bits |
         static_cast<std::uint32_t>(what);
}}
inline constexpr std::uint64_t ranges[] = {{
"""]
    entries = []
    for code, value in starts:
        cls = CLASSES[value & (1 << CLASS_BITS) - 1]
        names = [name for i, name in enumerate(FLAGS) if value >> CLASS_BITS & 1 << i]
        script = value >> SCRIPT_SHIFT
        entry = f"r(0x{code:05X}, {cls}"
        if names or script:
            entry += f", {' | '.join(names) if names else 0}"
        if script:
            entry += f", {script}"
        entries.append(entry + ")")
    tests.append(c_array(entries) + "\n")
    tests.append("""\
};

// The sequences shown whole, the emoji ZWJ sequences and the RGI emoji tag
// sequences, in byte order: their UTF-8 one after another, and where each
// ends.
inline constexpr char sequence_bytes[] =
""")
    ends, end = [], 0
    for codes in listed:
        tests.append(f'    "{utf8(codes)}"\n')
        end += len("".join(map(chr, codes)).encode())
        ends.append(end)
    tests.append(f"""    "";
inline constexpr {c_type(ends)} sequence_ends[] = {{
{c_array(ends)}
}};
}}  // namespace lists

using lists::ranges;

// The number of listed sequences, and the `i`th of them in byte order.
inline constexpr std::size_t listed_sequences = std::size(lists::sequence_ends);
inline std::string_view listed_sequence(std::size_t i) {{
  const std::size_t begin = i == 0 ? 0 : lists::sequence_ends[i - 1];
  return {{lists::sequence_bytes + begin, lists::sequence_ends[i] - begin}};
}}

// clang-format on
}}  // namespace unicode
""")
    for path, parts in ((f"{out}/src/unicode_table.hpp", program),
                        (f"{out}/tests/unicode_lists.hpp", tests)):
        with open(path, "w", encoding="utf-8") as header:
            header.write("".join(parts))


if __name__ == "__main__":
    main()
