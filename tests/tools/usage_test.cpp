// Bad arguments: a usage message, exit status 2, and neither the cable nor
// any file touched.  Also the help text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tool_runner.h"

namespace {

using tool_test::run_tool;
using tool_test::scratch_dir;

using tool_test::exit_ok;
// Kept apart from exit_failed (1), so a refused command line can be told from a run that was tried
// and failed.
constexpr int exit_usage = 2;

TEST(ToolUsage, BadArgumentsAreRefusedBeforeTheLinkIsTouched) {
    struct row {
        // What follows the program's name on the command line; the empty list stands for the tool
        // run bare.
        std::vector<std::string> args;
        // Looked for as a substring of standard error, so a row may hold just the end of a
        // message, as "not '5s'" does where the '61' row already pins the full --timeout wording.
        const char *problem;
    };
    const row rows[] = {
        {{}, "no subcommand given"},
        {{"fly"}, "unknown subcommand 'fly'"},
        {{"send"}, "send takes FILE"},
        {{"send", "a", "b"}, "send takes FILE"},
        {{"get", "extra"}, "get takes no arguments"},
        // A time limit is 0 to 60 s (R1.2 of docs/session.md for the session's).
        {{"--timeout", "61", "get"}, "--timeout takes whole seconds from 0 to 60, not '61'"},
        {{"--timeout", "-1", "get"}, "not '-1'"},
        {{"--wait", "soon", "get"}, "--wait takes whole seconds, 0 for ever, not 'soon'"},
        {{"--size", "-5", "recv", "x"}, "--size takes a length in bytes, not '-5'"},
        {{"--size", "5", "send", "x"}, "--size goes with recv only"},
        {{"--quiet", "--progress", "get"}, "--quiet and --progress exclude each other"},
        {{"--timeout", "5s", "get"}, "not '5s'"},
        {{"--timeout", "", "get"}, "not ''"},
        {{"--port", "3", "get"}, "--port takes 0, 1 or 2, not '3'"},
        {{"--card", "--port", "1", "get"}, "--card and --port exclude each other"},
        {{"--speed", "9", "get"}, "unknown option '--speed'"},
        {{"get", "--timeout"}, "--timeout needs a value"},
        {{"put", std::string(2049, 'x')}, "put: TEXT is longer than 2048 bytes"},
        {{"command", std::string(2047, 'x')}, "command: LINE is longer than 2046 bytes"},
        // The file commands' options go with their own commands only.
        {{"-n", "ls"}, "-n (--dry-run) goes with push and pull only"},
        {{"--exclude", "*.o", "mkdir", "x"}, "--exclude goes with push and pull only"},
        {{"--links", "maybe", "push", "x"}, "--links takes follow or skip, not 'maybe'"},
        {{"--links=follow", "pull", "x"}, "--links goes with push only"},
        {{"-l", "push", "x"}, "-l goes with ls only"},
        {{"-f", "rmdir", "x"}, "-f goes with mv, cp and rm only"},
        {{"mv", "a"}, "mv takes [-f] FROM TO"},
        {{"--foreground", "ls"}, "--foreground goes with mount only"},
        {{"--read-only", "push", "a"}, "--read-only goes with serve and mount only"},
        {{"mount"}, "mount takes MOUNTPOINT [REMOTE-DIR]"},
        // A receive must not create or empty its file when an option is bad.
        {{"recv", "out.bin", "--timeout", "99"}, "not '99'"},
    };
    for (const row &r : rows) {
        // Both folders are made anew for each row, so that the two empty() checks below speak of
        // this row's run alone. A relative name such as out.bin would land in work, the tool's
        // working folder.
        scratch_dir cable;
        scratch_dir work;
        const auto result = run_tool(r.args, cable.path(), work.path());
        // The label for failure messages. The bare run needs its own, since args[0] of an empty
        // vector is undefined.
        const std::string shown = r.args.empty() ? "(none)" : r.args[0].substr(0, 20);
        EXPECT_EQ(result.exit_status, exit_usage) << shown;
        EXPECT_NE(result.err.find(r.problem), std::string::npos) << shown << ": " << result.err;
        EXPECT_NE(result.err.find("Usage: parlink"), std::string::npos) << shown;
        // A refusal prints its usage text on standard error; standard output stays clear for a
        // caller that pipes it.
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_TRUE(cable.empty()) << shown << ": the cable was touched";
        EXPECT_TRUE(work.empty()) << shown << ": a file was made";
    }
}

TEST(ToolUsage, HelpListsEverySubcommandAndOptionOnStandardOutput) {
    scratch_dir cable;
    // One folder serves as cable and working folder, so the single empty() check at the end covers
    // both.
    const auto result = run_tool({"--help"}, cable.path(), cable.path());
    EXPECT_EQ(result.exit_status, exit_ok);
    EXPECT_EQ(result.err, "");
    for (const char *word :
         {"send FILE", "recv FILE", "put TEXT", "get", "command LINE", "prompt", "peer", "monitor", "check", "status",
          "help [SUBCOMMAND]", "--port N", "--card", "--timeout S", "--wait S", "--size N", "-q, --quiet",
          "--progress", "--vcd FILE", "-h, --help", "--version",
          // The limits and the environment.
          "0 to 2048 bytes", "at most 2046 bytes", "0 to 60", "PARLINK_BACKEND", "PARLINK_CABLE_DIR",
          "XDG_RUNTIME_DIR", "PARLINK_TRACE", "PARLINK_RECORD_VCD", "PARLINK_FAULT_"}) {
        EXPECT_NE(result.out.find(word), std::string::npos) << word;
    }
    EXPECT_TRUE(cable.empty());
}

// The usage text and every subcommand's help fit a terminal of 80 columns.
TEST(ToolUsage, EveryHelpTextFitsEightyColumns) {
    scratch_dir cable;
    const auto usage = run_tool({"--help"}, cable.path(), cable.path());
    // Stops the test here, since the subcommands to ask about are parsed from this text.
    ASSERT_EQ(usage.exit_status, exit_ok);
    std::vector<std::string> texts = {usage.out};
    std::istringstream lines(usage.out);
    bool in_subcommands = false;
    for (std::string line; std::getline(lines, line);) {
        // The flag goes up at the heading and down at the next blank line. The heading itself has
        // no indent, so the check two lines on skips it.
        if (line == "Subcommands:") in_subcommands = true;
        if (line.empty()) in_subcommands = false;
        // rfind with position 0 can match at the start of the line alone, which makes it a prefix
        // test. Any line of the section indented by two or more spaces counts as a subcommand: a
        // continuation line there would have its first word passed to help as a name.
        if (!in_subcommands || line.rfind("  ", 0) != 0) continue;
        std::istringstream words(line);
        std::string name;
        words >> name;
        const auto help = run_tool({"help", name}, cable.path(), cable.path());
        EXPECT_EQ(help.exit_status, exit_ok) << name;
        texts.push_back(help.out);
    }
    // Guards against a walk that found nothing: with the heading reworded, texts would hold the
    // usage text alone and the width check would pass on that. The usage text is one of the 20, so
    // at least 19 subcommands are needed.
    ASSERT_GE(texts.size(), 20u);
    for (const std::string &text : texts) {
        std::istringstream each(text);
        // size() counts bytes, which equals columns for plain ASCII text. A line of exactly 80
        // passes.
        for (std::string line; std::getline(each, line);) EXPECT_LE(line.size(), 80u) << line;
    }
}

// The whole file as one string, its path taken from the source folder PARLINK_SOURCE_DIR. A file
// that can't be opened gives an empty string, which then shows up as failed searches in the
// caller.
std::string source_file(const char *relative) {
    std::ifstream in(std::string(PARLINK_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every subcommand and long option of the usage text is in the manual
// page, the bash completion and the README.
TEST(ToolUsage, ManPageCompletionAndReadmeCoverEverySubcommandAndOption) {
    scratch_dir cable;
    const auto result = run_tool({"--help"}, cable.path(), cable.path());
    ASSERT_EQ(result.exit_status, exit_ok);
    std::vector<std::string> subcommands;
    std::vector<std::string> options;
    std::istringstream lines(result.out);
    bool in_subcommands = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "Subcommands:") in_subcommands = true;
        if (line.empty()) in_subcommands = false;
        std::istringstream words(line);
        std::string first;
        words >> first;
        // Unlike the walk in the test above, lines outside the section are not skipped, because
        // options are collected from the whole text.
        if (in_subcommands && line.rfind("  ", 0) == 0) subcommands.push_back(first);
        // Goes through the line word by word, starting with the one already read. The clear() is
        // what ends the loop: at the end of the line >> fails and leaves its string as it was, so
        // the last word would come round for ever.
        for (std::string word = first; !word.empty(); word.clear(), words >> word) {
            if (word.rfind("--", 0) != 0) continue;
            while (!word.empty() && (word.back() == ',' || word.back() == ':')) word.pop_back();
            // Drops a value joined by '=', so "--links=follow" is kept as "--links"; without '='
            // find gives npos and substr keeps the whole word. An option named twice is stored
            // twice and merely checked again.
            options.push_back(word.substr(0, word.find('=')));
        }
    }
    // As above, a floor so that the loops below can't pass by having nothing to check.
    ASSERT_GE(subcommands.size(), 20u);
    ASSERT_GE(options.size(), 20u);
    const std::string man = source_file("tools/doc/parlink.1");
    const std::string completion = source_file("tools/doc/parlink.bash");
    const std::string readme = source_file("README.md");
    const size_t list_at = completion.find("subcommands=\"");
    ASSERT_NE(list_at, std::string::npos);
    const size_t list_from = list_at + std::string("subcommands=\"").size();
    // The text between the quotes: subcommands="send recv" gives "send recv".
    const std::string listed = completion.substr(list_from, completion.find('"', list_from) - list_from);
    for (const std::string &name : subcommands) {
        // A subcommand with arguments is looked for as ".BI send " and one without as ".B get" at
        // the end of its line. The space or newline after the name keeps a longer name with the
        // same beginning from matching.
        EXPECT_TRUE(man.find(".BI " + name + " ") != std::string::npos || man.find(".B " + name + "\n") != std::string::npos)
            << name << " in the manual page";
        // The added spaces let the first and last names match like the others while "get" can't
        // match inside a longer word. The names in the list must therefore be separated by spaces,
        // not line breaks.
        EXPECT_NE((" " + listed + " ").find(" " + name + " "), std::string::npos) << name << " in the completion";
        // No closing backquote is asked for, so a name followed by its arguments matches too.
        EXPECT_NE(readme.find("`" + name), std::string::npos) << name << " in the README";
    }
    for (const std::string &option : options) {
        std::string escaped;
        // The manual page must write its hyphens as "\-", so "--dry-run" is searched for as
        // "\-\-dry\-run". The completion and the README are searched for the plain spelling.
        for (const char c : option) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(man.find(escaped), std::string::npos) << option << " in the manual page";
        EXPECT_NE(completion.find(option), std::string::npos) << option << " in the completion";
        EXPECT_NE(readme.find("`" + option), std::string::npos) << option << " in the README";
    }
}

}  // namespace
