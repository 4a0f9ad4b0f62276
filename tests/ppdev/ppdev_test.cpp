// The ppdev backend against scripted devices: how register accesses become
// ioctls on the right device, how a device is taken and given back, how
// each refusal of the platform is told and then answered, that whole
// transfers reach the device access for access as they reach the test
// double, and one real run on this machine, which has no parallel port.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "parlink/parlink.h"
#include "parlink/port/port.h"
#include "parlink/port/ppdev.h"
#include "ppdev/fake_device.h"
#include "support/process.h"
#include "testing/library_state.h"
#include "testing/peers.h"

namespace {

using fake_ppdev::call;
using fake_ppdev::closed;
using fake_ppdev::given_back;
using fake_ppdev::ioctl;
using fake_ppdev::NO_VALUE;
using fake_ppdev::opened;
using fake_ppdev::taken;

constexpr int16_t TIME_LIMIT_S = 10;
constexpr uint8_t NOTHING_ANSWERS = 0xFF;

std::vector<call> joined(std::initializer_list<std::vector<call>> parts) {
    std::vector<call> all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

int count_of(const std::string &text, const std::string &word) {
    int count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
    return count;
}

// Lets a reactive peer of the test double play the far end of device 0:
// the device's status shows the peer's lines through the crossed cable,
// and the peer sees every register access as the double would show it.
template <class Peer>
void bridge(Peer &peer) {
    fake_ppdev::device &d = fake_ppdev::dev(0);
    d.status = [] { return par_double::status_for(par_double::peer()); };
    d.reactor = [&peer](const par_double::access &a) { peer.on_access(a); };
}

// The register accesses that the ioctls after taking device 0 stand for,
// as the test double logs them; any other call shows as an access to
// address 0xFFFF, so that it cannot pass unseen.
std::vector<par_double::access> accesses_after_taking(const std::vector<call> &log) {
    std::vector<par_double::access> accesses;
    for (size_t i = taken(0).size(); i < log.size(); ++i) {
        const call &c = log[i];
        const uint8_t value = static_cast<uint8_t>(c.value);
        uint16_t address = 0xFFFF;
        bool write = false;
        if (c.what == call::ioctl && c.device == 0) {
            switch (c.request) {
                case PPRDATA: address = PAR_LPT1_BASE + PAR_REG_DATA; break;
                case PPWDATA: address = PAR_LPT1_BASE + PAR_REG_DATA, write = true; break;
                case PPRSTATUS: address = PAR_LPT1_BASE + PAR_REG_STATUS; break;
                case PPRCONTROL: address = PAR_LPT1_BASE + PAR_REG_CONTROL; break;
                case PPWCONTROL: address = PAR_LPT1_BASE + PAR_REG_CONTROL, write = true; break;
                default: break;
            }
        }
        accesses.push_back({address, value, write, 0});
    }
    return accesses;
}

class PpdevBackend : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { fake_ppdev::uninstall(); }

    // The library at program start, on the ppdev backend over fresh fake devices.
    static void start() {
        support::reset_library();
        fake_ppdev::install();
        port_use_backend(port_ppdev_backend());
    }
};

// ---- Register accesses ----------------------------------------------------------

TEST_F(PpdevBackend, EachRegisterAccessIsOneIoctlOfItsKindOnTheDeviceOfItsBlock) {
    struct register_case {
        uint16_t address;
        bool write;
        uint8_t value;  // written, or held by the device's register and read
        int device;
        unsigned long request;
    };
    const register_case cases[] = {
        {0x378, true, 0x5A, 0, PPWDATA},   {0x378, false, 0x3C, 0, PPRDATA},   {0x379, false, 0x6F, 0, PPRSTATUS},
        {0x37A, false, 0x0C, 0, PPRCONTROL}, {0x37A, true, 0x04, 0, PPWCONTROL}, {0x278, true, 0x15, 1, PPWDATA},
        {0x279, false, 0xA8, 1, PPRSTATUS}, {0x27A, true, 0x0B, 1, PPWCONTROL}, {0x3BC, false, 0x81, 2, PPRDATA},
        {0x3BD, false, 0x28, 2, PPRSTATUS}, {0x3BE, false, 0x05, 2, PPRCONTROL}, {0x3BE, true, 0x00, 2, PPWCONTROL},
    };
    for (const register_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << c.address << (c.write ? " written" : " read"));
        start();
        fake_ppdev::device &d = fake_ppdev::dev(c.device);
        if (c.write) {
            port_out(c.address, c.value);
        } else {
            d.data = d.control = c.value;
            d.status = [&c] { return c.value; };
            EXPECT_EQ(port_in(c.address), c.value);
        }
        EXPECT_EQ(fake_ppdev::log(), joined({taken(c.device), {ioctl(c.device, c.request, c.value)}}));
        if (c.write) {
            EXPECT_EQ(c.request == PPWDATA ? d.data : d.control, c.value);
        }
    }
}

TEST_F(PpdevBackend, AWriteToTheStatusRegisterTakesTheDeviceButMakesNoIoctl) {
    port_out(PAR_LPT1_BASE + PAR_REG_STATUS, 0x55);
    EXPECT_EQ(fake_ppdev::log(), taken(0));
}

TEST_F(PpdevBackend, BlocksWithoutADeviceNeverAnswerAndTheCardOpenIsRefused) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(par_open(PAR_INTERFACE_CARD, 0), 0);  // its enable register does not read back
    EXPECT_EQ(port_in(PAR_CARD_BASE + PAR_REG_STATUS), NOTHING_ANSWERS);
    port_out(PAR_CARD_BASE + PAR_REG_CONTROL, 0x01);
    EXPECT_EQ(port_in(0x300), NOTHING_ANSWERS);  // in no block at all
    port_out(0x300, 0x01);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fake_ppdev::log().empty());
    EXPECT_EQ(count_of(told, "parlink:"), 1) << told;
    EXPECT_NE(told.find("interface card has no ppdev device"), std::string::npos) << told;
}

// ---- Taking and giving back ---------------------------------------------------

TEST_F(PpdevBackend, EachDeviceIsTakenOnceAtItsFirstAccessAndGivenBackAtTheEnd) {
    port_out(0x378, 0x01);
    EXPECT_EQ(port_in(0x279), fake_ppdev::STATUS_PEER_AT_REST);
    port_out(0x37A, 0x05);
    port_in(0x379);
    port_out(0x278, 0x00);
    const std::vector<call> in_use = joined({
        taken(0),
        {ioctl(0, PPWDATA, 0x01)},
        taken(1),
        {ioctl(1, PPRSTATUS, 0x87), ioctl(0, PPWCONTROL, 0x05), ioctl(0, PPRSTATUS, 0x87), ioctl(1, PPWDATA, 0x00)},
    });
    EXPECT_EQ(fake_ppdev::log(), in_use);

    // At the end device 0's data lines, left driven, go back to rest first.
    port_ppdev_release_all();
    EXPECT_EQ(fake_ppdev::log(), joined({in_use, {ioctl(0, PPWDATA, 0x00)}, given_back(0), given_back(1)}));
    EXPECT_FALSE(fake_ppdev::dev(0).open_now || fake_ppdev::dev(1).open_now);

    // Giving back twice gives back nothing; a later access takes the device afresh.
    fake_ppdev::clear_log();
    port_ppdev_release_all();
    EXPECT_TRUE(fake_ppdev::log().empty());
    port_in(0x3BD);
    EXPECT_EQ(fake_ppdev::log(), joined({taken(2), {ioctl(2, PPRSTATUS, 0x87)}}));
}

TEST_F(PpdevBackend, TheExitOfTheProgramGivesTheDeviceBack) {
    EXPECT_EXIT(
        {
            fake_ppdev::set_echo(true);
            port_out(0x378, 0x15);
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "fake: ioctl /dev/parport0 PPWDATA 0x15\n"
        "fake: ioctl /dev/parport0 PPWDATA 0x00\n"
        "fake: ioctl /dev/parport0 PPRELEASE\n"
        "fake: close /dev/parport0\n$");
}

TEST_F(PpdevBackend, AForkedChildNeitherReleasesNorDrivesItsParentsClaim) {
    port_in(0x379);
    fake_ppdev::clear_log();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's exit hook and a first access of its own.
        port_ppdev_release_all();
        fake_ppdev::dev(0).refuse[PPCLAIM] = ENXIO;  // as the parent's exclusive claim makes the kernel answer
        testing::internal::CaptureStderr();
        const bool refused = port_in(0x379) == NOTHING_ANSWERS;
        testing::internal::GetCapturedStderr();
        const bool as_expected = refused && fake_ppdev::log() == std::vector<call>{closed(0), opened(0),
                                                                                   ioctl(0, PPEXCL), ioctl(0, PPCLAIM),
                                                                                   closed(0)};
        _exit(as_expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child released or drove the parent's port";
    port_in(0x379);
    EXPECT_EQ(fake_ppdev::log(), std::vector<call>{ioctl(0, PPRSTATUS, 0x87)});
}

// ---- Refusals of the platform ----------------------------------------------------

TEST_F(PpdevBackend, ARefusalIsToldOnceAndThePortThenDoesNotAnswer) {
    struct refusal_case {
        const char *name;
        std::function<void(fake_ppdev::device &)> script;
        std::vector<std::string> told;  // words of the one message
        std::vector<call> calls;        // the whole log of the run below
    };
    const std::vector<call> opening = {ioctl(0, PPRCONTROL, 0x0C), ioctl(0, PPWCONTROL, 0x00),
                                       ioctl(0, PPWDATA, 0x00)};
    const refusal_case cases[] = {
        {"no device node",
         [](fake_ppdev::device &d) { d.open_error = ENOENT; },
         {"no parallel port device /dev/parport0", "No such file or directory", "ppdev module"},
         {opened(0)}},
        {"no port behind the node",
         [](fake_ppdev::device &d) { d.open_error = ENXIO; },
         {"no parallel port device /dev/parport0", "ppdev module"},
         {opened(0)}},
        {"permission denied",
         [](fake_ppdev::device &d) { d.open_error = EACCES; },
         {"permission denied on /dev/parport0", "group", "lp"},
         {opened(0)}},
        {"held by the lp driver or another program",
         [](fake_ppdev::device &d) { d.refuse[PPCLAIM] = ENXIO; },
         {"/dev/parport0 is busy", "another program or the lp driver"},
         {opened(0), ioctl(0, PPEXCL), ioctl(0, PPCLAIM), closed(0)}},
        {"claim busy",
         [](fake_ppdev::device &d) { d.refuse[PPCLAIM] = EBUSY; },
         {"/dev/parport0 is busy"},
         {opened(0), ioctl(0, PPEXCL), ioctl(0, PPCLAIM), closed(0)}},
        {"mode refused",
         [](fake_ppdev::device &d) { d.refuse[PPSETMODE] = EINVAL; },
         {"cannot set compatibility mode on /dev/parport0", "Invalid argument"},
         joined({{opened(0), ioctl(0, PPEXCL), ioctl(0, PPCLAIM), ioctl(0, PPSETMODE, IEEE1284_MODE_COMPAT)},
                 given_back(0)})},
        {"a status read fails",
         [](fake_ppdev::device &d) { d.refuse[PPRSTATUS] = EIO; },
         {"cannot read the status register of /dev/parport0", "Input/output error"},
         joined({taken(0), opening, {ioctl(0, PPRSTATUS, NO_VALUE)}, given_back(0)})},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        c.script(fake_ppdev::dev(0));
        testing::internal::CaptureStderr();
        EXPECT_EQ(par_open(PAR_INTERFACE_PRINTER, 0), 1);  // the printer open tests for no port
        uint8_t status = 0;
        for (int reading = 0; reading < 2; ++reading) {
            EXPECT_EQ(par_get_status(&status), PAR_OK);
            EXPECT_EQ(status, NOTHING_ANSWERS);
        }
        EXPECT_EQ(par_put_data(0x15), PAR_OK);
        EXPECT_EQ(par_check_busy(), 0);
        EXPECT_EQ(par_close(), 1);
        port_ppdev_release_all();
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fake_ppdev::log(), c.calls);
        EXPECT_EQ(count_of(told, "parlink:"), 1) << told;
        EXPECT_EQ(count_of(told, "\n"), 1) << told;
        for (const std::string &word : c.told) EXPECT_NE(told.find(word), std::string::npos) << word << " in " << told;
        EXPECT_NE(told.find("the port does not answer"), std::string::npos) << told;
    }
}

// ---- Queries for tools ---------------------------------------------------------------

TEST_F(PpdevBackend, ToolQueriesNameTheDeviceTakeItAndRestItsLines) {
    char where[64];
    EXPECT_EQ(port_where(0x27A, where, sizeof where), 24);
    EXPECT_STREQ(where, "the device /dev/parport1");
    EXPECT_EQ(port_where(PAR_CARD_ENABLE, where, sizeof where), 45);
    EXPECT_STREQ(where, "the interface card, which has no ppdev device");
    EXPECT_EQ(port_where(0x300, where, sizeof where), -1);
    char cut[12];
    EXPECT_EQ(port_where(0x378, cut, sizeof cut), 24) << "the whole phrase's length, the text cut";
    EXPECT_STREQ(cut, "the device ");
    EXPECT_EQ(par_where(where, sizeof where), 24);
    EXPECT_STREQ(where, "the device /dev/parport0") << "a closed link names printer port 0's device";
    port_cable_ends info{};
    info.this_end = 7;
    EXPECT_EQ(port_cable_ends_of(0x378, &info), -1);
    EXPECT_EQ(info.this_end, 7) << "untouched";
    EXPECT_TRUE(fake_ppdev::log().empty()) << "asking where takes nothing";

    EXPECT_EQ(port_attach(0x379), 1);
    EXPECT_EQ(port_attach(0x378), 1);
    EXPECT_EQ(fake_ppdev::log(), taken(0)) << "taken once";

    port_out(0x378, 0x1F);
    fake_ppdev::clear_log();
    port_rest_lines();
    EXPECT_EQ(fake_ppdev::log(), (std::vector<call>{ioctl(0, PPWDATA, 0x00)}));
    EXPECT_EQ(fake_ppdev::dev(0).data, 0x00);

    fake_ppdev::dev(1).open_error = ENOENT;
    testing::internal::CaptureStderr();
    EXPECT_EQ(port_attach(0x278), 0);
    EXPECT_EQ(port_attach(0x278), 0);
    EXPECT_EQ(port_attach(PAR_CARD_BASE), 0);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(told, "parlink:"), 2) << told;
    EXPECT_NE(told.find("/dev/parport1"), std::string::npos) << told;
    EXPECT_NE(told.find("interface card"), std::string::npos) << told;

    port_ppdev_release_all();
    fake_ppdev::clear_log();
    port_rest_lines();
    EXPECT_TRUE(fake_ppdev::log().empty()) << "nothing held, nothing driven";
}

// ---- Whole transfers ---------------------------------------------------------------

TEST_F(PpdevBackend, ASendOnTheOpenedLinkCallsTheReceiverAndCrossesTheFrame) {
    const std::vector<uint8_t> data = {'p', 'a', 'r', 'l', 'i', 'n', 'k'};
    peers::receiver receiver;
    bridge(receiver);
    ASSERT_EQ(par_open(PAR_INTERFACE_PRINTER, 0), 1);
    ASSERT_EQ(par_send_buf(data.data(), static_cast<int16_t>(data.size()), TIME_LIMIT_S), 1);
    EXPECT_EQ(par_get_error(), PAR_OK);
    ASSERT_EQ(par_close(), 1);

    EXPECT_EQ(receiver.calls, 1);
    ASSERT_EQ(receiver.frames.size(), 1u);
    EXPECT_EQ(receiver.frames[0].bytes, peers::wire_frame(0, data));
    EXPECT_TRUE(receiver.frames[0].reported_good);

    // The device saw the link opened and the opening handshake played in
    // step with the receiver: call 5 answered by 3, second call 10
    // answered by 12, each answer's strobe seen dropped before going on;
    // every change of the receiver's lines is read twice before it counts.
    const std::vector<call> opened_and_called = joined({
        taken(0),
        {ioctl(0, PPRCONTROL, 0x0C), ioctl(0, PPWCONTROL, 0x00), ioctl(0, PPWDATA, 0x00)},
        {ioctl(0, PPRSTATUS, 0x87)},  // the receiver is not busy
        {ioctl(0, PPWDATA, 0x05), ioctl(0, PPWDATA, 0x15), ioctl(0, PPRSTATUS, 0x1F),
         ioctl(0, PPRSTATUS, 0x1F)},                                                    // 5; 3 raised
        {ioctl(0, PPWDATA, 0x00), ioctl(0, PPRSTATUS, 0x87), ioctl(0, PPRSTATUS, 0x87)},  // dropped
        {ioctl(0, PPWDATA, 0x0A), ioctl(0, PPWDATA, 0x1A), ioctl(0, PPRSTATUS, 0x67),
         ioctl(0, PPRSTATUS, 0x67)},                                                    // 10; 12 raised
        {ioctl(0, PPWDATA, 0x00), ioctl(0, PPRSTATUS, 0x87), ioctl(0, PPRSTATUS, 0x87)},  // dropped
    });
    ASSERT_GE(fake_ppdev::log().size(), opened_and_called.size());
    EXPECT_EQ(std::vector<call>(fake_ppdev::log().begin(),
                                fake_ppdev::log().begin() + static_cast<long>(opened_and_called.size())),
              opened_and_called);

    // Taken once, given back at the end with the lines already at rest.
    const size_t calls_in_use = fake_ppdev::log().size();
    port_ppdev_release_all();
    const std::vector<call> &log = fake_ppdev::log();
    EXPECT_EQ(std::vector<call>(log.begin() + static_cast<long>(calls_in_use), log.end()), given_back(0));
    EXPECT_EQ(std::count(log.begin(), log.end(), ioctl(0, PPCLAIM)), 1);
}

TEST_F(PpdevBackend, TransfersReachTheDeviceAccessForAccessAsTheyReachTheDouble) {
    const std::vector<uint8_t> data = {0x00, 0xFF, 0x5A, 0xA5, 0x0F, 0xF0};
    const auto send = [&data] {
        EXPECT_EQ(par_open(PAR_INTERFACE_PRINTER, 0), 1);
        EXPECT_EQ(par_send_buf(data.data(), static_cast<int16_t>(data.size()), TIME_LIMIT_S), 1);
        EXPECT_EQ(par_close(), 1);
    };
    const auto receive = [&data] {
        uint8_t buffer[PAR_FRAME_DATA_MAX];
        int16_t length = 0;
        EXPECT_EQ(par_open(PAR_INTERFACE_PRINTER, 0), 1);
        EXPECT_EQ(par_rcv_buf(buffer, &length, TIME_LIMIT_S), 1);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), data);
        EXPECT_EQ(par_close(), 1);
    };

    {
        SCOPED_TRACE("send");
        support::reset_library();
        peers::receiver on_double;
        on_double.install();
        send();
        const auto expected = par_double::without_times(par_double::log());

        start();
        peers::receiver on_device;
        bridge(on_device);
        send();
        ASSERT_GE(fake_ppdev::log().size(), taken(0).size());
        EXPECT_EQ(std::vector<call>(fake_ppdev::log().begin(), fake_ppdev::log().begin() + 5), taken(0));
        EXPECT_EQ(accesses_after_taking(fake_ppdev::log()), expected);
    }
    {
        SCOPED_TRACE("receive");
        support::reset_library();
        peers::sender on_double;
        on_double.queue_frame(0, data);
        on_double.install();
        receive();
        const auto expected = par_double::without_times(par_double::log());

        start();
        peers::sender on_device;
        on_device.queue_frame(0, data);
        bridge(on_device);
        receive();
        ASSERT_GE(fake_ppdev::log().size(), taken(0).size());
        EXPECT_EQ(std::vector<call>(fake_ppdev::log().begin(), fake_ppdev::log().begin() + 5), taken(0));
        EXPECT_EQ(accesses_after_taking(fake_ppdev::log()), expected);
        EXPECT_EQ(on_device.verdicts, std::vector<int>{1});
    }
}

// ---- A real run on this machine ------------------------------------------------------

// What a program run with PARLINK_BACKEND=ppdev, standard input from
// /dev/null, printed and how it ended.
struct real_run {
    int status;
    std::string out;
    std::string err;
};

real_run run_on_the_real_backend(const char *program_path) {
    support::program_setup setup;
    setup.settings = {"PARLINK_BACKEND=ppdev"};
    setup.dropped_prefixes = {"PARLINK_"};
    support::child_program program({program_path}, setup);
    const support::process_result result = program.wait();
    return {program.last_ending().wait_status, result.out, result.err};
}

void expect_told_once_of_the_missing_device(const std::string &err) {
    EXPECT_EQ(count_of(err, "\n"), 1) << err;
    EXPECT_EQ(err.rfind("parlink: no parallel port device /dev/parport0 (No such file or directory;", 0), 0u) << err;
    EXPECT_NE(err.find("ppdev module"), std::string::npos) << err;
}

TEST(PpdevRealRun, WithoutAParallelPortAProgramIsToldOnceAndSeesAPortThatDoesNotAnswer) {
    if (access("/dev/parport0", F_OK) == 0) GTEST_SKIP() << "this machine has /dev/parport0: the run would drive it";
    const real_run run = run_on_the_real_backend(PPDEV_ABSENT_PORT_RUN);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    // The printer open makes no test for a port; every reading then shows
    // no hardware, and the send runs out of its time limit.
    EXPECT_EQ(run.out, "open 1\nstatus 0 0xFF\nstatus 0 0xFF\nbusy 0\nsend 0 -2\nclose 1\n");
    expect_told_once_of_the_missing_device(run.err);
}

// The sample program on a machine without a parallel port: the open
// succeeds (it tests for no port), the command send finds no receiver
// within its 10 s and the role ends, leaving its line without the
// success text; the receiving role is skipped.
TEST(PpdevRealRun, TheSampleProgramWithoutAParallelPortEndsAfterItsCommandStep) {
    if (access("/dev/parport0", F_OK) == 0) GTEST_SKIP() << "this machine has /dev/parport0: the run would drive it";
    const real_run run = run_on_the_real_backend(SAMPLE_PROGRAM);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1);
    const std::string press_key = "\r\n\x83\x4c\x81\x5b\x82\xf0\x89\x9f\x82\xb5\x82\xc4\x89\xba\x82\xb3\x82\xa2\r\n";
    const std::string command_send = "\x83\x52\x83\x7d\x83\x93\x83\x68\x91\x97\x90\x4d";
    EXPECT_EQ(run.out.rfind(press_key, 0), 0u);
    EXPECT_EQ(run.out.size() - command_send.size(), run.out.rfind(command_send)) << "the command line is the last text";
    EXPECT_EQ(run.out.find("\x81\x46"), std::string::npos) << "no success text";
    expect_told_once_of_the_missing_device(run.err);
}

}  // namespace
