// The byte transfer and both handshakes between two processes over the
// simulated cable: whole frame-shaped exchanges in both directions with
// both verdicts, and two sides that call each other at the same moment.
// Each side is a forked child with its own end of a fresh cable; it sends
// what it found wrong to the test in its note.  The two sides meet in
// shared memory between exchanges, so that neither starts the next one
// while the other still checks that the lines are at rest.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "parlink/parlink.h"
#include "parlink/signal/signal.h"
#include "testing/library_state.h"
#include "support/two_ends.h"

namespace {

constexpr int16_t SEND_LIMIT_S = 5;
constexpr uint32_t GIVE_UP_MS = 20000;  // guards against a hang, measures nothing
constexpr uint8_t PEER_AT_REST = 0x80;

// What one side found wrong, one line per finding.
class findings {
public:
    bool expect_eq(long got, long want, const std::string &what) {
        if (got != want) text += what + ": got " + std::to_string(got) + ", want " + std::to_string(want) + "\n";
        return got == want;
    }
    bool expect(bool ok, const std::string &what) {
        if (!ok) text += what + "\n";
        return ok;
    }
    std::string text;
};

// Shared by the two children: how far each has come, and the flags of the
// calling gate below.
struct shared_state {
    std::atomic<int> reached[2];
    std::atomic<int> raised[2];
    std::atomic<int> read[2];
};

shared_state *shared = nullptr;
int this_side = 0;

std::vector<std::string> child_traces;
void keep_trace(const char *message) { child_traces.emplace_back(message); }

bool wait_until(const std::function<bool()> &condition) {
    const uint32_t start = port_monotonic_ms();
    while (!condition()) {
        if (port_monotonic_ms() - start > GIVE_UP_MS) return false;
        sched_yield();
    }
    return true;
}

// Sets this side's flag and waits for the other side's.
bool meet(std::atomic<int> (&flags)[2], int value) {
    flags[this_side].store(value);
    return wait_until([&flags, value] { return flags[1 - this_side].load() >= value; });
}

// Both sides end every exchange at rest and see each other at rest; then
// they meet before either goes on.
void expect_both_at_rest(findings &f, const std::string &when) {
    f.expect_eq(port_in(par_data_port), 0x00, when + ": own data lines");
    f.expect_eq(port_in(par_status_port) & PAR_STATUS_LINES_MASK, PEER_AT_REST, when + ": the peer's lines");
    static int exchanges = 0;
    f.expect(meet(shared->reached, ++exchanges), when + ": the other side never got here");
}

void expect_no_traces(findings &f, const std::string &when) {
    for (const std::string &m : child_traces) f.text += when + ": traced \"" + m + "\"\n";
    child_traces.clear();
}

uint8_t byte_at(int i, uint8_t seed) { return static_cast<uint8_t>(i * 37 + seed); }

// The sender's half of a frame-shaped exchange: opening handshake, 256
// bytes that take every value, closing handshake.
void send_frame(findings &f, uint8_t seed, int16_t verdict_result, const std::string &when) {
    f.expect_eq(par_send_detect(SEND_LIMIT_S), 0, when + ": par_send_detect");
    for (int i = 0; i < 256; ++i) {
        if (!f.expect_eq(par_send_byte(byte_at(i, seed)), 0, when + ": par_send_byte " + std::to_string(i))) break;
    }
    f.expect_eq(par_send_link_end(), verdict_result, when + ": par_send_link_end");
    expect_both_at_rest(f, when);
    expect_no_traces(f, when);
}

void receive_frame(findings &f, uint8_t seed, int16_t bad, const std::string &when) {
    f.expect(wait_until([] { return par_is_calling() == 1; }), when + ": the peer never called");
    f.expect_eq(par_rcv_detect(), 0, when + ": par_rcv_detect");
    for (int i = 0; i < 256; ++i) {
        int16_t value = -1;
        if (!f.expect_eq(par_rcv_byte(&value), 0, when + ": par_rcv_byte " + std::to_string(i))) break;
        if (!f.expect_eq(value, byte_at(i, seed), when + ": byte " + std::to_string(i))) break;
    }
    f.expect_eq(par_rcv_link_end(bad), 0, when + ": par_rcv_link_end");
    expect_both_at_rest(f, when);
    expect_no_traces(f, when);
}

// ---- A gate that makes both sides call at the same moment -------------------
// Wrapped around the cable, it holds each side after it has raised its
// strobe with code 5 until the other has too, and then after its second
// status reading (a change counts when two readings in a row show it)
// until the other has read twice too: all four readings see a call.

int gate_stage = 0;  // 0 before the call, 1 called, 2 both have read
int gate_reads = 0;  // status readings since the call
const par_port_backend *gate_inner = nullptr;

uint16_t gate_in(uint16_t address) {
    const uint16_t value = gate_inner->in(address);
    if (gate_stage == 1 && address == par_status_port && ++gate_reads == 2) {
        meet(shared->read, 1);
        gate_stage = 2;
    }
    return value;
}

void gate_out(uint16_t address, uint8_t value) {
    gate_inner->out(address, value);
    if (gate_stage == 0 && address == par_data_port && value == (PAR_CODE_CALL | PAR_DATA_STROBE)) {
        meet(shared->raised, 1);
        gate_stage = 1;
    }
}

uint32_t gate_clock() { return gate_inner->clock(); }

const par_port_backend gate_backend = {.name = "gate", .in = gate_in, .out = gate_out, .clock = gate_clock};

// ---- Two sides, two processes -------------------------------------------------

class cable_exchange : public support::two_ends_fixture {
protected:
    cable_exchange() : two_ends_fixture("signal", 2 * GIVE_UP_MS / 1000) {}

    void SetUp() override {
        two_ends_fixture::SetUp();
        void *memory = mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        shared = new (memory) shared_state{};
    }
    void TearDown() override {
        if (shared != nullptr) munmap(shared, sizeof(shared_state));
        shared = nullptr;
    }

    void prepare_end(int side) override {
        this_side = side;
        child_traces.clear();
        port_set_trace_sink(keep_trace);
    }

    // Runs each side in a child of its own and reports what each found.
    void run_pair(const std::function<void(findings &)> &a, const std::function<void(findings &)> &b) {
        const auto side_script = [](const std::function<void(findings &)> &side) {
            return [&side](std::string &note) {
                findings f;
                side(f);
                note = f.text;
                return 0;
            };
        };
        const auto ends = run_ends(side_script(a), side_script(b));
        for (int side = 0; side < 2; ++side) {
            const support::end_result &r = ends[static_cast<size_t>(side)];
            if (r.hung) ADD_FAILURE() << "side " << side << " hung";
            EXPECT_TRUE(r.end.exited && r.end.exit_status == 0)
                << "side " << side << " ended with status " << r.end.wait_status;
            EXPECT_EQ(r.note, "") << "side " << side;
        }
    }
};

TEST_F(cable_exchange, BytesCrossInsideBothHandshakesInEachDirectionWithEachVerdict) {
    run_pair(
        [](findings &f) {
            send_frame(f, 0x00, 0, "A sends, frame good");
            receive_frame(f, 0x5A, 1, "A receives, frame bad");
        },
        [](findings &f) {
            receive_frame(f, 0x00, 0, "B receives, frame good");
            send_frame(f, 0x5A, -22, "B sends, frame bad");
        });
}

TEST_F(cable_exchange, BothSidesCallingAtOnceBothGetAnUnexpectedCodeAndRest) {
    const auto side = [](findings &f) {
        gate_inner = port_backend();
        port_use_backend(&gate_backend);
        f.expect_eq(par_send_detect(SEND_LIMIT_S), -21, "par_send_detect");
        f.expect_eq(gate_stage, 2, "both sides called and read");
        f.expect(child_traces == std::vector<std::string>{"f=par_send_detect  3"}, "the trace of the collision");
        child_traces.clear();
        // The other side may still be on its way from the gate to its release.
        f.expect(wait_until([] { return (port_in(par_status_port) & PAR_STATUS_LINES_MASK) == PEER_AT_REST; }),
                 "the other side's lines never came to rest");
        expect_both_at_rest(f, "after the collision");
        port_use_backend(gate_inner);
    };
    run_pair(side, side);
}

}  // namespace
