// Plans shaped before a run, over memory file systems: --exclude patterns
// as rsync reads them, remote patterns, the dry run's verdicts, the
// removals of --delete, and files refused for want of space.
#include <gtest/gtest.h>

#include <cerrno>

#include "session/client.h"
#include "session/memory_fs.h"
#include "session/run_plan.h"
#include "in_memory.h"

namespace {

using session::entry;
using session::memory_fs;
using session::path_names;
using session::plan_side;
using session::planned_change;
using session::step;

// Cuts a path at '/' and drops empty pieces, so "docs//a.txt" gives {"docs", "a.txt"}, and ""
// gives an empty list, which stands for the named item itself in the exclude rows.
path_names split(const std::string &path) {
    path_names names;
    size_t start = 0;
    // The test is <= rather than < so that a path ending in '/' still gets a last pass; that pass
    // finds an empty piece, adds nothing and breaks out.
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) names.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return names;
}

// Adapts a memory_fs to the listing callback the planners take, turning its error number into a
// status with words. The callback holds a reference, so the file system has to outlive it.
session::list_fn lister(memory_fs &fs) {
    return [&fs](const path_names &folder, std::vector<entry> &out) {
        const int error = fs.list(folder, out);
        return error == 0 ? session::status{} : session::status{error, fs.error_words(error)};
    };
}

// Flattens a plan to one line for comparison. Stamp steps are left out, folders get a '/', and
// each item is followed by a space, which is why expected strings end in one.
std::string shown_of(const std::vector<step> &plan) {
    std::string text;
    for (const step &item : plan) {
        if (item.what == step::kind::stamp) continue;
        text += item.shown + (item.what == step::kind::folder ? "/" : "") + " ";
    }
    return text;
}

TEST(ExcludeRules, MatchAsRsyncDoes) {
    struct row {
        const char *pattern;
        const char *relative;  // below the named folder; "" the named one itself
        bool folder;
        bool excluded;
    };
    const row rows[] = {
        {"*.o", "a.o", false, true},
        {"*.o", "deep/er/a.o", false, true},  // a name at any depth
        {"*.o", "a.c", false, false},
        {"*.o", "", false, true},             // the named file itself, top name "top.o"
        {"build/", "build", true, true},      // a trailing '/' wants a folder
        {"build/", "build", false, false},
        {"src/*.c", "src/a.c", false, true},
        {"src/*.c", "x/src/a.c", false, true},   // unanchored: from the path's end
        {"src/*.c", "src/sub/a.c", false, false},  // '*' stops at '/'
        {"src/**.c", "src/sub/a.c", false, true},  // '**' does not
        {"/src/*.c", "x/src/a.c", false, false},   // a leading '/' ties it to the top
        {"/src/*.c", "src/a.c", false, true},
        {"a?c", "abc", false, true},
        {"[ab].txt", "c.txt", false, false},
    };
    for (const row &one : rows) {
        // A fresh rule set for each row keeps an earlier pattern such as "*.o" from deciding a
        // later row.
        session::exclude_rules rules;
        // The pattern goes in whole, since its leading and trailing '/' carry meaning that split()
        // would throw away; only the path under test is split.
        rules.add(one.pattern);
        EXPECT_EQ(rules.excluded(split(one.relative), "top.o", one.folder), one.excluded)
            << one.pattern << " against '" << one.relative << "'";
    }
}

// A push plan of a tree, as plan_push makes it.
class PlannedTree : public testing::Test {
protected:
    void SetUp() override {
        source.add_folder("tree/build/deep");
        source.add_file("tree/build/deep/x.o", "xx");
        source.add_file("tree/a.c", "a");
        source.add_file("tree/a.o", "ao");
        source.add_folder("tree/src");
        source.add_file("tree/src/b.c", "bbb");
        source.add_link("tree/link", "a.c");
        // The plan is built once the tree is complete, so files added to the source after this do
        // not appear in it. Targets lie below "to", which is where the tests lay out their
        // receiving side.
        session::client::plan_push(source, 0, {"tree"}, {"to"}, plan);
    }
    memory_fs source;
    std::vector<step> plan;
};

TEST_F(PlannedTree, ExcludedFilesAndFoldersLeaveThePlanWithAllBelowThem) {
    session::exclude_rules rules;
    rules.add("*.o");
    rules.add("build/");
    // The steps are removed from plan in place. The count returned leaves out the stamps that go
    // with the two dropped folders, so it is 4 and not 6.
    const size_t dropped = session::exclude_steps(plan, 0, plan_side::remote, rules);
    EXPECT_EQ(shown_of(plan), "tree/ tree/a.c tree/link tree/src/ tree/src/b.c ");
    EXPECT_EQ(dropped, 4u);  // a.o, build/, build/deep/, build/deep/x.o
    // Every folder made is still stamped, and no stamp is left of one gone.
    size_t folders = 0;
    size_t stamps = 0;
    for (const step &item : plan) {
        // The comparison adds 0 or 1. Here tree and tree/src remain, so both sums come to 2.
        folders += item.what == step::kind::folder;
        stamps += item.what == step::kind::stamp;
    }
    EXPECT_EQ(folders, stamps);
}

TEST_F(PlannedTree, DryRunJudgesBySizeAndTimeAndSaysWhatItWouldSkip) {
    memory_fs target;
    target.add_folder("to/tree/src");
    target.add_file("to/tree/a.c", "a");                 // same size and time: unchanged
    target.add_file("to/tree/src/b.c", "bbb").mtime = {1, 0};  // another time: changed
    target.add_folder("to/tree/a.o");                    // a folder where a file goes
    // Both dry runs below look up targets through this one cache, which works because target is
    // not altered between them.
    session::listing_cache there(lister(target));
    std::vector<planned_change> changes;
    session::dry_run_tally tally;
    session::dry_run(plan, plan_side::remote, false, [&there](const path_names &path) { return there.stat(path); },
                     changes, tally);
    std::string verdicts;
    for (const planned_change &change : changes) {
        // The verdict is written as its enum number followed by the reason, so reordering the
        // enumerators changes the expected text. Here 0 is a copy, 1 unchanged, 3 a skip and 5 a
        // failure. Folder steps yield no verdict, and x.o counts as new because the target has no
        // build folder.
        verdicts += change.shown + "=" + std::to_string(static_cast<int>(change.what)) + change.why + " ";
    }
    EXPECT_EQ(verdicts,
              "tree/a.c=1 tree/a.o=5a folder of that name is there tree/build/deep/x.o=0new "
              "tree/link=3a symbolic link tree/src/b.c=0changed ");
    EXPECT_EQ(tally.copy, 2u);
    // Two bytes of x.o and three of b.c; the unchanged, skipped and failing files add nothing.
    EXPECT_EQ(tally.copy_bytes, 5u);
    EXPECT_EQ(tally.unchanged, 1u);
    EXPECT_EQ(tally.skip, 1u);
    EXPECT_EQ(tally.fail, 1u);

    std::vector<planned_change> kept;
    session::dry_run_tally keep_tally;
    // The same plan again with the no-clobber flag set. An existing file is then kept without
    // regard to size or time, so a.c moves from unchanged to keep and b.c from copy to keep. Fresh
    // lists and tallies hold the two runs apart.
    session::dry_run(plan, plan_side::remote, true, [&there](const path_names &path) { return there.stat(path); },
                     kept, keep_tally);
    EXPECT_EQ(keep_tally.keep, 2u);  // --no-clobber keeps a.c and b.c
}

TEST_F(PlannedTree, DeleteRemovesWhatTheSourceLacksContentFirstAndSparesExcludedNames) {
    memory_fs target;
    target.add_folder("to/tree/src/old/inner");
    target.add_file("to/tree/src/old/inner/f", "1");
    target.add_file("to/tree/src/b.c", "bbb");
    target.add_file("to/tree/gone.txt", "22");
    target.add_file("to/tree/keep.o", "3");   // excluded: protected
    target.add_file("to/tree/link", "4");     // the source has a link of that name: stays
    target.add_file("to/beside", "5");        // outside the pushed folder
    session::exclude_rules rules;
    rules.add("*.o");
    std::vector<planned_change> removals;
    // The plan still holds all its steps here, as the rules are given to the deletion planner
    // alone. It compares the target's listings with what the plan would put there, and reports a
    // listing failure through the status.
    const session::status planned =
        session::plan_deletions(plan, 0, plan_side::remote, rules, lister(target), removals);
    ASSERT_TRUE(planned) << planned.text;
    std::string shown;
    for (const planned_change &change : removals) shown += change.shown + " ";
    // A removed folder's shown name already ends in '/', unlike a step's, to which shown_of() has
    // to add one.
    EXPECT_EQ(shown, "tree/gone.txt tree/src/old/inner/f tree/src/old/inner/ tree/src/old/ ");
    // Carries the removals out in the planned order, which matters for folders: inner/f goes
    // first, then inner/, then old/, so each folder is empty when its turn comes.
    for (const planned_change &change : removals) {
        const int error = change.item.type == session::entry_type::folder ? target.remove_folder(change.target)
                                                                            : target.remove(change.target);
        EXPECT_EQ(error, 0) << change.shown;
    }
    EXPECT_TRUE(target.exists("to/tree/keep.o"));
    EXPECT_TRUE(target.exists("to/beside"));
    EXPECT_FALSE(target.exists("to/tree/src/old"));
}

TEST_F(PlannedTree, AFileLargerThanTheFreeSpaceIsRefusedNamingBothSizes) {
    memory_fs big;
    big.add_file("big", std::string(5 * 1024 * 1024, 'x'));
    big.add_file("small", "s");
    std::vector<step> files;
    // The second call appends to the same list, so one plan holds both files. The fixture's own
    // tree is not used in this test.
    session::client::plan_push(big, 0, {"big"}, {}, files);
    session::client::plan_push(big, 0, {"small"}, {}, files);
    // Refused files are taken out of the plan and handed back with the reason. The limit is 3 *
    // 1024 * 1024 = 3145728 bytes, so big at 5242880 goes and small at one byte stays.
    const std::vector<planned_change> refused = session::refuse_larger_than(files, 3 * 1024 * 1024);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].shown, "big");
    EXPECT_EQ(refused[0].why, "5242880 bytes (5.0 MiB), more than the 3145728 bytes (3.0 MiB) free");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].shown, "small");
}

// R13.4: a 5 MiB push into 3 MiB of free space is refused before one byte of
// it is sent, with both sizes named.
TEST(FreeSpace, AFileLargerThanTheServersFreeSpaceIsRefusedBeforeItsDataGoes) {
    session_test::wire_ends ends;
    session_test::faulty_channel client_link{ends.client_end};
    memory_fs served;
    served.capacity = 3 * 1024 * 1024;
    {
        session_test::server_thread server(served, ends.server_end, ends.server_end);
        session::client peer(client_link);
        std::string problem;
        // The greeting comes before any other request. Its text is empty on success, and is kept
        // in problem so that a failed assertion can print it.
        ASSERT_TRUE((problem = peer.hello().text).empty()) << problem;
        uint64_t free_bytes = 0;
        uint64_t total_bytes = 0;
        ASSERT_TRUE(peer.space({}, free_bytes, total_bytes));
        // Nothing is stored on the server yet, so the free space equals the whole capacity.
        EXPECT_EQ(free_bytes, served.capacity);

        std::vector<std::unique_ptr<session::file_system>> locals;
        locals.push_back(std::make_unique<memory_fs>());
        // The vector holds the general file_system type that push() takes, so the cast is needed
        // to reach add_file().
        static_cast<memory_fs &>(*locals[0]).add_file("big", std::string(5 * 1024 * 1024, 'x'));
        std::vector<step> plan;
        session::client::plan_push(*locals[0], 0, {"big"}, {}, plan);
        const std::vector<planned_change> refused = session::refuse_larger_than(plan, free_bytes);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].why, "5242880 bytes (5.0 MiB), more than the 3145728 bytes (3.0 MiB) free");
        session_test::recording_observer observer;
        session::run_tally tally;
        // The refusal has emptied the plan, and push() is called all the same to show that it then
        // counts no file and moves no byte.
        peer.push(locals, plan, false, observer, tally);
        EXPECT_EQ(tally.files_total, 0u);
        EXPECT_EQ(observer.moved, 0u);
        // The client's end closes while the server thread object is still alive. That object is
        // destroyed at the end of this block, ahead of the last look at served, which the two
        // share.
        ends.client_end.close();
    }
    EXPECT_FALSE(served.exists("big"));
}

TEST(RemotePatterns, MatchNamesInEveryFolderButHiddenOnesUnlessAsked) {
    memory_fs served;
    served.add_folder("docs/sub");
    served.add_file("docs/a.txt", "");
    served.add_file("docs/b.txt", "");
    served.add_file("docs/c.md", "");
    served.add_file("docs/.hidden.txt", "");
    served.add_file("docs/sub/d.txt", "");
    served.add_folder("dump");
    served.add_file("dump/a.txt", "");
    struct row {
        const char *pattern;
        const char *matched;
    };
    const row rows[] = {
        {"docs/*.txt", "docs/a.txt docs/b.txt "},
        {"docs/.*.txt", "docs/.hidden.txt "},
        {"d*/a.txt", "docs/a.txt dump/a.txt "},
        {"docs/*/*.txt", "docs/sub/d.txt "},
        {"docs/[bc]*", "docs/b.txt docs/c.md "},
        {"none/*.txt", ""},
        {"docs/*.pdf", ""},
    };
    for (const row &one : rows) {
        std::vector<path_names> paths;
        const session::status expanded = session::expand_pattern(split(one.pattern), lister(served), paths);
        ASSERT_TRUE(expanded) << expanded.text;
        std::string matched;
        for (const path_names &path : paths) matched += session::join_path(path) + " ";
        EXPECT_EQ(matched, one.matched) << one.pattern;
    }
}

}  // namespace
