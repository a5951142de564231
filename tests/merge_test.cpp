// Two machines' changes to one text, merged through git's diff: every
// line either side added is kept (the other machine's first), and only where
// both changed the same lines does this machine's version stand, told.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "support.hpp"
#include "sync_merge.hpp"

namespace {

using namespace std::chrono_literals;
using qor::sync::local::merge_texts;
using qor::test::TempDir;

struct Case {
    const char* name;
    std::string base, ours, theirs;
    std::string expected;
    bool overruled;
    // Merged again, told again: this side's edit of a line the other
    // deleted looks the same as an edit made after taking the deletion.
    bool told_again = overruled;
};

TEST(Merge, BothSidesAdditionsAreKeptAndOnlyTheSameLinesAreOverruled) {
    const std::vector<Case> cases{
        {"both append at the end", "a\nb\n", "a\nb\nmine\n", "a\nb\ntheirs\n", "a\nb\ntheirs\nmine\n", false},
        {"both append several", "a\n", "a\nm1\nm2\n", "a\nt1\nt2\n", "a\nt1\nt2\nm1\nm2\n", false},
        {"both insert at one place", "a\nz\n", "a\nmine\nz\n", "a\ntheirs\nz\n", "a\ntheirs\nmine\nz\n", false},
        {"one edits, the other appends next to it", "a\nb\n", "a\nB\n", "a\nb\nc\n", "a\nB\nc\n", false},
        {"one appends, the other edits the line before", "a\nb\n", "a\nb\nc\n", "a\nB\n", "a\nB\nc\n", false},
        {"one inserts before the line the other edits", "a\nb\n", "a\nnew\nb\n", "a\nB\n", "a\nnew\nB\n", false},
        {"both edit one line", "a\nb\nc\n", "a\nmine\nc\n", "a\ntheirs\nc\n", "a\nmine\nc\n", true},
        {"this side edits what the other deletes", "a\nb\nc\n", "a\nB\nc\n", "a\nc\n", "a\nB\nc\n", true},
        {"this side deletes what the other edits", "a\nb\nc\n", "a\nc\n", "a\nB\nc\n", "a\nc\n", true},
        {"this side holds the other's edit already", "a\nb\n", "a\nB\nc\n", "a\nB\n", "a\nB\nc\n", false},
        {"no conflict at all", "a\nb\nc\nd\ne\n", "A\nb\nc\nd\ne\n", "a\nb\nc\nd\nE\n", "A\nb\nc\nd\nE\n", false},
        {"same lines added alike once", "a\n", "a\nsame\nmine\n", "a\nsame\ntheirs\n", "a\nsame\ntheirs\nmine\n",
         false},
        {"no line end after the last line", "a", "a\nmine", "a\ntheirs", "a\ntheirs\nmine", false},
        {"this side ends bare, the other adds an empty line", "a\na\nb\n", "a\nb", "a\nb\n\n", "a\nb\n\n", false},
        {"CRLF", "a\r\nb\r\n", "a\r\nb\r\nmine\r\n", "a\r\nb\r\ntheirs\r\n", "a\r\nb\r\ntheirs\r\nmine\r\n", false},
        {"an empty file both fill", "", "mine\n", "theirs\n", "theirs\nmine\n", false},
        // Two changes of this side around one of the other's: each line is
        // changed by one side only, so nothing is overruled.
        {"the other edits a line and appends, this side edits the line between", "x\ny\nz\n", "x\ny\nZ\n",
         "x\nY\nz\nnew\n", "x\nY\nZ\nnew\n", false},
        {"this side ticks two items, the other the one between", "- [ ] 1\n- [ ] 2\n- [ ] 3\n",
         "- [x] 1\n- [ ] 2\n- [x] 3\n", "- [ ] 1\n- [x] 2\n- [ ] 3\n", "- [x] 1\n- [x] 2\n- [x] 3\n", false},
        {"the other deletes a line this side inserted after", "old\nkeep\n", "old\nmine\nkeep\n", "keep\nmore\n",
         "mine\nkeep\nmore\n", false, true},
        {"lines that look like conflict markers", "x\n", "x\n<<<<<<< mine\n=======\n",
         "x\n>>>>>>>>>>>> theirs\n|||||||\n", "x\n>>>>>>>>>>>> theirs\n|||||||\n<<<<<<< mine\n=======\n", false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = merge_texts(dir.path(), c.base, c.ours, c.theirs, 10s);
        ASSERT_TRUE(merged) << qor::git::describe(merged.error());
        EXPECT_EQ(merged->text, c.expected);
        EXPECT_EQ(merged->overruled, c.overruled);
        // Idempotent: merged again with the other side (a replay redone, a
        // landing that finds its merge in the file already) it adds no
        // line and tells nothing more.
        auto again = merge_texts(dir.path(), c.base, merged->text, c.theirs, 10s);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->text, merged->text);
        EXPECT_EQ(again->overruled, c.told_again);
        // Convergent: the other side, taking the merge, ends with the same bytes.
        auto taken = merge_texts(dir.path(), c.theirs, c.theirs, merged->text, 10s);
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->text, merged->text);
    }
}

// Random edits of texts whose lines are all different: whatever either side
// added is in the merge unless the merge says it overruled the other side,
// and merging the merge again changes nothing.
TEST(Merge, RandomEditsLoseNoAddedLineUntold) {
    std::mt19937 random(20270104);
    int next_line = 0;
    auto line = [&] { return "line " + std::to_string(next_line++) + "\n"; };
    auto edited = [&](const std::vector<std::string>& base) {
        std::vector<std::string> side;
        for (const auto& l : base) {
            switch (random() % 6) {
                case 0: break;                                   // deleted
                case 1: side.push_back(line()); break;           // replaced
                case 2: side.push_back(l), side.push_back(line()); break;  // followed by a new line
                default: side.push_back(l);
            }
        }
        if (random() % 2) side.push_back(line());
        return side;
    };
    auto joined = [](const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l;
        return text;
    };
    TempDir dir;
    int overruled = 0;
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> base;
        for (int n = 2 + static_cast<int>(random() % 8); n > 0; --n) base.push_back(line());
        auto ours = edited(base), theirs = edited(base);
        SCOPED_TRACE(joined(base) + "--- ours\n" + joined(ours) + "--- theirs\n" + joined(theirs));
        auto merged = merge_texts(dir.path(), joined(base), joined(ours), joined(theirs), 10s);
        ASSERT_TRUE(merged);
        std::set<std::string> in_merge;
        std::istringstream lines(merged->text);
        for (std::string l; std::getline(lines, l);) in_merge.insert(l + "\n");
        std::set<std::string> in_base(base.begin(), base.end());
        bool all_added = true;
        for (const auto* side : {&ours, &theirs}) {
            for (const auto& l : *side) all_added = all_added && (in_base.contains(l) || in_merge.contains(l));
        }
        if (merged->overruled) {
            ++overruled;
        } else {
            EXPECT_TRUE(all_added) << merged->text;
        }
        auto again = merge_texts(dir.path(), joined(base), merged->text, joined(theirs), 10s);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->text, merged->text);
    }
    EXPECT_LT(overruled, 300);
}

TEST(Merge, ManyRoundsOfAppendsKeepEveryLineInOneOrder) {
    // Each round both sides append at the end; the merge becomes the next base.
    TempDir dir;
    std::string base = "# notes\n";
    std::size_t lines = 1;
    for (int round = 0; round < 20; ++round) {
        std::string ours = base + "A" + std::to_string(round) + "\n";
        std::string theirs = base + "B" + std::to_string(round) + "\nB" + std::to_string(round) + "'\n";
        auto merged = merge_texts(dir.path(), base, ours, theirs, 10s);
        ASSERT_TRUE(merged);
        EXPECT_FALSE(merged->overruled);
        EXPECT_EQ(merged->text, theirs + "A" + std::to_string(round) + "\n");
        base = merged->text;
        lines += 3;
    }
    EXPECT_EQ(static_cast<std::size_t>(std::count(base.begin(), base.end(), '\n')), lines);
}

}  // namespace
