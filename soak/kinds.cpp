// The kinds of soak run (see kinds.h), one function each, and their table.
#include "kinds.h"

#include <signal.h>

#include <cstdio>

namespace soak {

namespace {

// Where an interruption falls: after the end's first step (its first
// chunk has crossed), at the plan's moment of a span that a clean
// transfer of the file would take at this rate or a little more.
constexpr double INTERRUPT_RATE_BYTES_PER_S = 4e6;

int plain_time_limit(const limits &l) { return l.time_limit_s; }
int stop_time_limit(const limits &l) { return l.stop_time_limit_s; }
int plain_watchdog(const limits &l) { return l.watchdog_s; }
// The stop, and the longer waits of the longer time limit on both ends.
int stop_watchdog(const limits &l) { return l.watchdog_s + (l.stop_ms + 999) / 1000 + 2 * (l.stop_time_limit_s - 1); }

end_run &start_receiver(kind_context &c, const char *role, const char *out) {
    return c.x.start(role, "recv", c.dir / "received.bin", c.dir / out, c.p.end_seeds[1]);
}

end_run &start_sender(kind_context &c, const char *role, const char *out, uint64_t seed) {
    return c.x.start(role, "send", c.dir / "sent.bin", c.dir / out, seed);
}

// Waits until `victim` is under way and its moment has come; true when
// it still runs then.
bool reach_moment(kind_context &c, const end_run &victim) {
    if (!c.x.watch_until([&] { return victim.steps > 0 || !victim.running; }) || !victim.running) return false;
    const double delay_s = c.p.moment * static_cast<double>(c.p.content.size()) / INTERRUPT_RATE_BYTES_PER_S;
    c.x.watch_for(std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(delay_s)));
    return victim.running && !c.x.watchdog_fired();
}

const char *signal_name(int signal_number) {
    switch (signal_number) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGKILL: return "SIGKILL";
        default: return "a signal";
    }
}

std::string moment_words(const kind_context &c, const char *what) {
    char text[96];
    std::snprintf(text, sizeof text, "%s at %.3f s", what, c.x.seconds());
    return text;
}

// Both ends over a cable that flips line bits, nothing else.
void flips(kind_context &c, kind_result &r) {
    r.receiver = &start_receiver(c, "receiver", "received.out");
    r.senders = {&start_sender(c, "sender", "sent.out", c.p.end_seeds[0])};
    c.x.finish();
}

// The receiver is ended mid-transfer (SIGINT, SIGTERM, SIGHUP or SIGKILL)
// and run again at once into the same file, as a user would.
void receiver_killed(kind_context &c, kind_result &r) {
    end_run &first = start_receiver(c, "receiver", "received.out");
    r.receiver = &first;
    r.senders = {&start_sender(c, "sender", "sent.out", c.p.end_seeds[0])};
    r.interruption_planned = true;
    if (reach_moment(c, first)) {
        c.x.signal(first, c.p.kill_signal);
        r.interrupted = true;
        r.note = moment_words(c, signal_name(c.p.kill_signal));
        if (c.x.watch_until([&] { return !first.running; })) {
            r.receiver = &c.x.start("re-run receiver", "recv", c.dir / "received.bin", c.dir / "received-again.out",
                                    c.p.end_seeds[2]);
        }
    }
    c.x.finish();
}

// The sender is ended mid-transfer and run again at once with the same file.
void sender_killed(kind_context &c, kind_result &r) {
    r.receiver = &start_receiver(c, "receiver", "received.out");
    end_run &first = start_sender(c, "sender", "sent.out", c.p.end_seeds[0]);
    r.senders = {&first};
    r.interruption_planned = true;
    if (reach_moment(c, first)) {
        c.x.signal(first, c.p.kill_signal);
        r.interrupted = true;
        r.note = moment_words(c, signal_name(c.p.kill_signal));
        if (c.x.watch_until([&] { return !first.running; })) {
            r.senders = {&start_sender(c, "re-run sender", "sent-again.out", c.p.end_seeds[2])};
        }
    }
    c.x.finish();
}

// The sender is stopped (SIGSTOP) mid-transfer and let go on after a
// while (SIGCONT): a held-up process or a paused machine.
void sender_stopped(kind_context &c, kind_result &r) {
    r.receiver = &start_receiver(c, "receiver", "received.out");
    end_run &sender = start_sender(c, "sender", "sent.out", c.p.end_seeds[0]);
    r.senders = {&sender};
    r.interruption_planned = true;
    if (reach_moment(c, sender)) {
        c.x.signal(sender, SIGSTOP);
        r.interrupted = true;
        r.note = moment_words(c, "stopped");
        c.x.watch_for(std::chrono::milliseconds(c.l.stop_ms));
        c.x.signal(sender, SIGCONT);
    }
    c.x.finish();
}

// Both ends send a file at once and nobody receives: each must fail and
// say so, for no file of theirs reaches a receiving program.
void collision(kind_context &c, kind_result &r) {
    end_run &a = start_sender(c, "end A", "sent.out", c.p.end_seeds[0]);
    end_run &b = c.x.start("end B", "send", c.dir / "other.bin", c.dir / "other.out", c.p.end_seeds[1]);
    r.senders = {&a, &b};
    c.x.finish();
}

}  // namespace

const std::vector<kind> &kinds() {
    static const std::vector<kind> table = {
        {"flips", "both ends over a cable that flips line bits", sizes::any, false, 40, plain_time_limit,
         plain_watchdog, flips},
        {"receiver-killed", "the receiver ended mid-transfer and run again at once", sizes::long_, false, 15,
         plain_time_limit, plain_watchdog, receiver_killed},
        {"sender-killed", "the sender ended mid-transfer and run again at once", sizes::long_, false, 15,
         plain_time_limit, plain_watchdog, sender_killed},
        {"sender-stopped", "the sender stopped mid-transfer for a while, then let go on", sizes::long_, false, 10,
         stop_time_limit, stop_watchdog, sender_stopped},
        {"collision", "both ends send at once", sizes::sendable, true, 15, plain_time_limit, plain_watchdog,
         collision},
    };
    return table;
}

}  // namespace soak
