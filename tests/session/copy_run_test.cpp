// The copy engine of push and pull against the real server over the
// loopback: what --delete does when a file did not arrive, the folders a
// push makes above its target, and the bound on what a pull plans.
#include <gtest/gtest.h>

#include <random>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session/commands.h"
#include "session/copy_run.h"
#include "session/frames.h"
#include "session/loopback.h"
#include "session/memory_fs.h"

namespace {

using session::memory_fs;
using session::path_names;

// Hears what the engine tells its user.
struct heard final : session::run_observer {
    void file_begins(const std::string &, uint64_t) override {}
    void bytes_moved(uint64_t) override {}
    void note(const std::string &line) override { notes += line + "\n"; }
    void file_ended(const std::string &name, const char *what, uint64_t) override {
        ended += name + " " + what + "\n";
    }
    std::string notes;
    std::string ended;
};

session::loopback_settings settings_with(uint64_t list_max) {
    session::loopback_settings s;
    s.client.name = "pull";
    s.client.list_max = list_max;
    s.client.draw_session = [] { return uint32_t{0x5eed0002}; };
    return s;
}

// A folder "deep" at the serving end holding `files` files and one
// folder, which holds the same, `depth` levels down: (files + 1) * depth
// entries.
void plant_deep_tree(session::loopback &loop, int depth, int files) {
    loop.served().with_tree([&](memory_fs &tree) {
        std::string folder = "deep";
        for (int level = 0; level < depth; ++level) {
            tree.add_folder(folder);
            for (int n = 0; n < files; ++n) tree.add_file(folder + "/f" + std::to_string(n), "x");
            folder += "/sub";
        }
        return 0;
    });
}

session::status pull_into(session::loopback &loop, memory_fs &local, const session::run_request &request,
                          const std::vector<std::string> &paths, heard &told, session::run_tally &tally,
                          session::pull_run *keep = nullptr) {
    EXPECT_TRUE(loop.peer().hello());
    session::pull_run own(request);
    session::pull_run &pull = keep != nullptr ? *keep : own;
    pull.use_target(local);
    std::vector<path_names> remotes;
    for (const std::string &path : paths) remotes.push_back(session::names_of(path));
    return pull.run(loop.peer(), remotes, paths, told, tally);
}

// R13.8: a tree wider and deeper than the bound is refused before a file moves,
// and what the planning held never passed the bound by more than the one
// listing that crossed it; a tree within the bound of entries whose deep
// paths take more than 1 KiB an entry is refused the same way (main: it
// was planned, a path held whole in each of its entries); under a bound
// it fits, the same tree arrives.
TEST(PullRun, APlanHoldsAtMostTheBoundOfEntriesAndATreePastItIsRefusedBeforeAnythingMoves) {
    constexpr int depth = 40;
    constexpr int files = 24;  // a listing holds files + 1 entries
    {
        // 1100 entries, their paths 100 names deep at most: about 4.3 MB.
        session::loopback loop(settings_with(2000));
        plant_deep_tree(loop, 100, 10);
        memory_fs local;
        heard told;
        session::run_tally tally;
        const session::status ran = pull_into(loop, local, {}, {"deep"}, told, tally);
        EXPECT_EQ(ran.error, EFBIG);
        EXPECT_NE(ran.text.find("too deep to plan: its paths take more than 2048000 bytes"), std::string::npos)
            << ran.text;
        EXPECT_EQ(tally.moved, 0u);
        EXPECT_LE(loop.peer().plan_bytes_max(), 2048000u + 16384u);  // one step or one listing beyond
    }
    {
        session::loopback loop(settings_with(300));
        plant_deep_tree(loop, depth, files);
        memory_fs local;
        heard told;
        session::run_tally tally;
        const session::status ran = pull_into(loop, local, {}, {"deep"}, told, tally);
        EXPECT_EQ(ran.error, EFBIG);
        EXPECT_NE(ran.text.find("more than 300 entries"), std::string::npos) << ran.text;
        EXPECT_FALSE(local.exists("deep"));
        EXPECT_EQ(tally.moved, 0u);
        EXPECT_LE(loop.peer().plan_held_max(), 300u + files + 1);
        EXPECT_LT(loop.link().sent("LIST"), static_cast<uint64_t>(depth));  // it stopped listing
    }
    session::loopback loop(settings_with(5000));
    plant_deep_tree(loop, depth, files);
    memory_fs local;
    heard told;
    session::run_tally tally;
    ASSERT_TRUE(pull_into(loop, local, {}, {"deep"}, told, tally));
    EXPECT_EQ(tally.moved, static_cast<uint64_t>(depth * files));
    EXPECT_EQ(tally.failed, 0u);
    EXPECT_EQ(local.content("deep/sub/sub/f3"), "x");
    EXPECT_LE(loop.peer().plan_held_max(), 5000u);
}

// --delete removes what the source lacks only once every file arrived;
// a dry run reports the same removal and changes nothing.
TEST(PullRun, DeleteWaitsForEveryFileAndADryRunOnlySaysWhatItWouldRemove) {
    session::loopback loop(settings_with(1000));
    loop.served().with_tree([](memory_fs &tree) {
        tree.add_folder("box");
        tree.add_file("box/a", "alpha");
        tree.add_file("box/b", "beta");
        return 0;
    });
    memory_fs local;
    local.add_folder("box");
    local.add_file("box/extra", "old");
    session::run_request request;
    request.delete_extra = true;
    request.dry_run = true;
    {
        heard told;
        session::run_tally tally;
        session::pull_run pull(request);
        ASSERT_TRUE(pull_into(loop, local, request, {"box"}, told, tally, &pull));
        const session::dry_run_report &dry = pull.dry_run();
        EXPECT_EQ(dry.tally.copy, 2u);
        EXPECT_EQ(dry.tally.remove, 1u);
        ASSERT_FALSE(dry.changes.empty());
        EXPECT_EQ(dry.changes.back().shown, "box/extra");
        EXPECT_TRUE(local.exists("box/extra"));
        EXPECT_FALSE(local.exists("box/a"));
    }
    request.dry_run = false;
    loop.served().with_tree([](memory_fs &tree) {
        tree.before_read = [](const std::string &path, uint64_t, size_t) { return path == "box/b" ? EIO : 0; };
        return 0;
    });
    {
        heard told;
        session::run_tally tally;
        ASSERT_TRUE(pull_into(loop, local, request, {"box"}, told, tally));
        EXPECT_EQ(tally.failed, 1u);
        EXPECT_NE(told.notes.find("--delete: nothing deleted, since not every file arrived"), std::string::npos)
            << told.notes;
        EXPECT_TRUE(local.exists("box/extra"));
    }
    loop.served().with_tree([](memory_fs &tree) {
        tree.before_read = nullptr;
        return 0;
    });
    heard told;
    session::run_tally tally;
    session::pull_run pull(request);
    ASSERT_TRUE(pull_into(loop, local, request, {"box"}, told, tally, &pull));
    EXPECT_EQ(tally.failed, 0u);
    EXPECT_EQ(pull.deleted(), 1u);
    EXPECT_FALSE(local.exists("box/extra"));
    EXPECT_EQ(local.content("box/b"), "beta");
}

// A file of size bytes at the serving end, bytes that do not compress,
// so that its data takes the frames its size needs (R18.6).
void plant_file(session::loopback &loop, const std::string &path, size_t size) {
    std::string bytes(size, '\0');
    std::mt19937 random(12345);
    for (char &c : bytes) c = static_cast<char>(random());
    loop.served().with_tree([&](memory_fs &tree) {
        tree.add_file(path, bytes);
        return 0;
    });
}

// A local folder of the test's own, gone at its end.
struct scratch {
    scratch() {
        char name[] = "/tmp/parlink-copy-run.XXXXXX";
        path = mkdtemp(name);
    }
    ~scratch() { std::filesystem::remove_all(path); }
    std::string path;
};

// A push makes the folders above its target; a server that refuses them,
// or a file where a folder should be, ends the run before a file goes,
// naming the target and the level that failed.  A name that names no
// file or folder is told apart (EINVAL) before any link is used.  A
// folder named by "DIR/." goes by its content, as `pull .` does.
TEST(PushRun, TheFoldersAboveTheTargetAreMadeOrTheRunEndsNamingThem) {
    scratch here;
    std::filesystem::create_directory(here.path + "/tree");
    std::ofstream(here.path + "/tree/one") << "one";
    {
        session::push_run push({});
        EXPECT_EQ(push.plan({here.path + "/tree/.."}, {}).error, 0);  // the scratch folder itself
        session::push_run nowhere({});
        EXPECT_EQ(nowhere.plan({"/"}, {}).error, EINVAL);
    }
    session::loopback loop(settings_with(1000));
    ASSERT_TRUE(loop.peer().hello());
    heard told;
    {
        session::push_run push({});
        ASSERT_TRUE(push.plan({here.path + "/tree"}, {"up", "down"}));
        session::run_tally tally;
        ASSERT_TRUE(push.run(loop.peer(), told, tally));
        EXPECT_EQ(tally.moved, 1u);
        EXPECT_EQ(loop.served().with_tree([](memory_fs &tree) { return tree.content("up/down/tree/one"); }), "one");
    }
    {
        session::push_run push({});
        ASSERT_TRUE(push.plan({here.path + "/tree/."}, {"up"}));
        session::run_tally tally;
        ASSERT_TRUE(push.run(loop.peer(), told, tally));
        EXPECT_EQ(tally.moved, 1u);
        EXPECT_EQ(loop.served().with_tree([](memory_fs &tree) { return tree.content("up/one"); }), "one");
    }
    plant_file(loop, "f1", 3);
    const struct {
        path_names to;
        const char *said;
    } files_in_the_way[] = {{{"f1"}, "--to f1: not a folder"}, {{"f1", "sub"}, "--to f1/sub: f1: not a folder"}};
    for (const auto &row : files_in_the_way) {
        session::push_run push({});
        ASSERT_TRUE(push.plan({here.path + "/tree"}, row.to));
        session::run_tally tally;
        const session::status ran = push.run(loop.peer(), told, tally);
        EXPECT_EQ(ran.error, ENOTDIR);
        EXPECT_EQ(ran.text, row.said);
    }
    loop.served().set_read_only(true);
    session::push_run push({});
    ASSERT_TRUE(push.plan({here.path + "/tree"}, {"other", "place"}));
    session::run_tally tally;
    const session::status ran = push.run(loop.peer(), told, tally);
    EXPECT_FALSE(ran);
    EXPECT_EQ(ran.text.rfind("--to other/place: ", 0), 0u) << ran.text;
    EXPECT_EQ(tally.moved, 0u);
}

// R13.3: a pull checks the free space with the size the listing gave
// before it asks for the bytes; when the server's size turns out larger
// (here: the part file's resume is refused), the file fails at the reply
// and the server stops sending at the hello that follows, even when that
// hello first meets the server's frames on the link.
TEST(PullRun, NoRoomHereFailsTheFileBeforeTheDataAndStopsTheServerAtOnce) {
    constexpr size_t size = 200 << 10;
    {
        session::loopback loop(settings_with(1000));
        plant_file(loop, "big", size);
        plant_file(loop, "small", 10);
        memory_fs local;
        local.capacity = 64 << 10;
        heard told;
        session::run_tally tally;
        ASSERT_TRUE(pull_into(loop, local, {}, {"big", "small"}, told, tally));
        EXPECT_EQ(tally.failed, 1u);
        EXPECT_EQ(tally.moved, 1u);
        EXPECT_NE(told.notes.find("big: failed: not enough free space here: 204800 bytes to come, 65536 free"),
                  std::string::npos)
            << told.notes;
        EXPECT_EQ(loop.link().sent("GET"), 1u);  // small's only
        EXPECT_EQ(loop.server_log().find("bytes sent (big"), std::string::npos);
    }
    session::loopback loop(settings_with(1000));
    plant_file(loop, "big", size);
    memory_fs local;
    {
        std::unique_ptr<session::writer> part;
        ASSERT_EQ(local.open_part({"big"}, 0, part), 0);
        const std::string other(size / 2, 'x');  // not the server's first bytes
        ASSERT_EQ(part->write(reinterpret_cast<const uint8_t *>(other.data()), other.size()), 0);
        ASSERT_EQ(part->finish(), 0);
    }
    local.capacity = local.used_bytes() + 150 * 1024;
    ASSERT_TRUE(loop.peer().hello());
    loop.link().collide_hellos(1);
    session::pull_run pull({});
    pull.use_target(local);
    heard told;
    session::run_tally tally;
    ASSERT_TRUE(pull.run(loop.peer(), {{"big"}}, {"big"}, told, tally));
    EXPECT_EQ(tally.failed, 1u);
    EXPECT_FALSE(tally.broken);
    EXPECT_NE(told.notes.find("big: failed: not enough free space here: 204800 bytes to come, 153600 free"),
              std::string::npos)
        << told.notes;
    EXPECT_EQ(loop.server_log().find("bytes sent"), std::string::npos) << loop.server_log();
    const auto &passed = loop.peer().passed_over_counts();
    const auto stale = passed.find("stale frames");
    EXPECT_LT(stale == passed.end() ? 0 : stale->second, 10u);
}

// R10.5: a client that went in the middle of a pull leaves the server
// sending; the next client's hello, though it first meets those frames,
// is answered within a second and the rest of the file is not sent.
TEST(PullRun, TheNextClientIsAnsweredAtOnceAfterOneThatWentInTheMiddleOfAPull) {
    session::loopback loop(settings_with(1000));
    plant_file(loop, "big", 400 << 10);
    ASSERT_TRUE(loop.peer().hello());
    const session::command get = session::make_command(
        "GET", {session::text_field("path", "big"), session::pair_field("have", std::nullopt),
                session::pair_field("part", std::nullopt)});
    const std::vector<uint8_t> bytes = session::frame_bytes(
        {session::frame_kind::command, loop.peer().session_id(), 100, 0}, session::command_payload(get));
    ASSERT_TRUE(loop.link().send_data(bytes.data(), bytes.size()));  // and that client is gone
    session::client_settings next_settings;
    next_settings.name = "pull";
    next_settings.draw_session = [] { return uint32_t{0x5eed0003}; };
    session::client next(loop.link(), next_settings);
    loop.link().collide_hellos(1);
    const uint64_t before = loop.link().now_ms();
    ASSERT_TRUE(next.hello());
    EXPECT_LT(loop.link().now_ms() - before, 1000u);
    session::entry facts;
    EXPECT_TRUE(next.stat({"big"}, facts));
    EXPECT_EQ(loop.server_log().find("bytes sent"), std::string::npos) << loop.server_log();
}

// A folder with a file and a folder that cannot be read between two
// that can.
void plant_locked_box(memory_fs &tree) {
    tree.add_folder("box");
    tree.add_file("box/a.txt", "a");
    tree.add_folder("box/locked").unreadable = true;
    tree.add_file("box/locked/inner.txt", "i");
    tree.add_file("box/secret.txt", "s").unreadable = true;
    tree.add_file("box/z.txt", "z");
}

// A folder copy copies everything it can: a file or folder that cannot be
// read, at either end, fails alone with its path and cause, and the rest
// arrives; the tally counts the failures.
TEST(CopyRun, WhatCannotBeReadFailsAloneAtEitherEndAndTheRestArrives) {
    for (const bool pushing : {false, true}) {
        SCOPED_TRACE(pushing ? "push" : "pull");
        session::loopback loop(settings_with(1000));
        auto local = std::make_unique<memory_fs>();
        memory_fs &here = *local;
        heard told;
        session::run_tally tally;
        if (pushing) {
            plant_locked_box(here);
            ASSERT_TRUE(loop.peer().hello());
            std::vector<session::step> plan;
            session::client::plan_push(here, 0, {"box"}, {}, plan);
            std::vector<std::unique_ptr<session::file_system>> locals;
            locals.push_back(std::move(local));
            loop.peer().push(locals, plan, false, told, tally);
        } else {
            loop.served().with_tree([](memory_fs &tree) {
                plant_locked_box(tree);
                return 0;
            });
            ASSERT_TRUE(pull_into(loop, here, {}, {"box"}, told, tally));
        }
        EXPECT_EQ(tally.moved, 2u);
        EXPECT_EQ(tally.failed, 2u);
        EXPECT_FALSE(tally.broken);
        EXPECT_NE(told.notes.find("box/locked: failed: cannot list the folder: "), std::string::npos) << told.notes;
        EXPECT_NE(told.notes.find("box/secret.txt: failed: "), std::string::npos) << told.notes;
        EXPECT_NE(told.notes.find("ermission denied"), std::string::npos) << told.notes;  // the true cause
        const auto arrived = [&](const std::string &path) {
            return pushing ? loop.served().with_tree([&](memory_fs &tree) { return tree.content(path); })
                           : here.content(path);
        };
        EXPECT_EQ(arrived("box/a.txt"), "a");
        EXPECT_EQ(arrived("box/z.txt"), "z");
        EXPECT_EQ(arrived("box/locked/inner.txt"), "");
    }
}

// A pull into a folder here that cannot be written says so in one line:
// what would be made in it fails, what lies below with it, silently; a
// file there that stays unchanged and a folder there go on.
TEST(PullRun, IntoAFolderThatCannotBeWrittenIsOneLine) {
    session::loopback loop(settings_with(1000));
    loop.served().with_tree([](memory_fs &tree) {
        tree.add_file("f1", "one");
        tree.add_file("f2", "two");
        tree.add_folder("tree");
        tree.add_file("tree/x", "x");
        tree.add_file("same", "same");
        tree.add_folder("open");
        tree.add_file("open/y", "y");
        return 0;
    });
    memory_fs local;
    local.add_file("same", "same");
    local.add_folder("open");
    local.find(".")->unwritable = true;
    heard told;
    session::run_tally tally;
    ASSERT_TRUE(pull_into(loop, local, {}, {"f1", "f2", "tree", "same", "open"}, told, tally));
    EXPECT_EQ(told.notes.rfind("cannot write into .: ", 0), 0u) << told.notes;
    EXPECT_NE(told.notes.find("ermission denied"), std::string::npos) << told.notes;
    EXPECT_EQ(std::count(told.notes.begin(), told.notes.end(), '\n'), 1) << told.notes;
    EXPECT_EQ(tally.failed, 4u);  // f1, f2, tree and tree/x
    EXPECT_EQ(tally.unchanged, 1u);
    EXPECT_EQ(tally.moved, 1u);
    EXPECT_EQ(local.content("open/y"), "y");
    EXPECT_EQ(loop.link().sent("GET"), 2u);  // same's check and open/y
}

// One line per failure: a folder that cannot be made at the target says
// so once, and its files and its time and mode, which follow from it, add
// no line of their own (they count as failed).
TEST(CopyRun, AFolderThatCannotBeMadeIsOneLineAndWhatIsInItFollowsSilently) {
    struct case_row {
        bool pushing;
        const char *line;  // the one line told
    } const cases[] = {
        {true, "my dir: cannot make the folder: the served folder is read-only\n"},
        {false, "my dir: cannot make the folder: "},
    };
    for (const case_row &row : cases) {
        SCOPED_TRACE(row.line);
        session::loopback loop(settings_with(1000));
        auto local = std::make_unique<memory_fs>();
        memory_fs &here = *local;
        const auto plant = [](memory_fs &tree) {
            tree.add_folder("my dir");
            tree.add_file("my dir/a file.txt", "a");
            tree.add_file("my dir/b.txt", "b");
            return 0;
        };
        heard told;
        session::run_tally tally;
        if (row.pushing) {
            plant(here);
            loop.served().set_read_only(true);
            ASSERT_TRUE(loop.peer().hello());
            std::vector<session::step> plan;
            session::client::plan_push(here, 0, {"my dir"}, {}, plan);
            std::vector<std::unique_ptr<session::file_system>> locals;
            locals.push_back(std::move(local));
            loop.peer().push(locals, plan, false, told, tally);
        } else {
            loop.served().with_tree(plant);
            here.add_file("my dir", "in the way");
            ASSERT_TRUE(pull_into(loop, here, {}, {"my dir"}, told, tally));
        }
        EXPECT_EQ(told.notes.rfind(row.line, 0), 0u) << told.notes;
        EXPECT_EQ(std::count(told.notes.begin(), told.notes.end(), '\n'), 1) << told.notes;
        EXPECT_EQ(tally.failed, 3u);  // the folder and its two files
        EXPECT_EQ(tally.moved, 0u);
    }
}

}  // namespace
