// The handlers of interrupt.h.  The activity text and the paths to remove
// live in fixed arrays; they are changed with the handled signals blocked,
// so that a handler never sees one half written.
#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "parlink/port/queries.h"

namespace parlink_tool {

namespace {

// One list drives the installation, each handler's mask and signals_blocked, so a signal added
// here is caught and held back in step.
constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGBUS};
constexpr int exit_after_bus_error = 1;
constexpr int signal_exit_base = 128;
constexpr size_t program_bytes = 32;
constexpr size_t activity_bytes = 1024;
constexpr int removal_slots = 4;

char program_name[program_bytes] = "parlink";
char activity[activity_bytes] = "";
char kept[activity_bytes] = "";
// A path counts only while its removal_used entry is 1; a released slot keeps its old text until
// it is reused.
char removals[removal_slots][PATH_MAX] = {};
volatile sig_atomic_t removal_used[removal_slots] = {};
void (*run_before_exit)() = nullptr;
volatile sig_atomic_t *deferred_to = nullptr;

// write may take only part of the text, so the loop goes on from where it stopped. EINTR is
// retried; any other error, or zero bytes written, ends the attempt quietly.
void write_text(const char *text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = write(STDERR_FILENO, text, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        left -= static_cast<size_t>(written);
    }
}

void on_signal(int signal_number, siginfo_t *info, void *) {
    // With deferral on, the first signal finds 0, stores its number and returns to the program; a
    // second finds it nonzero and falls through to the exit below. SIGBUS is never deferred, since
    // returning would repeat the access that raised it.
    if (signal_number != SIGBUS && deferred_to != nullptr && *deferred_to == 0) {
        *deferred_to = signal_number;
        return;
    }
    if (run_before_exit != nullptr) run_before_exit();
    // A bus error comes from the cable file's mapping itself: storing into
    // it again would raise the next one.
    if (signal_number != SIGBUS) port_rest_lines();
    for (int slot = 0; slot < removal_slots; ++slot) {
        if (removal_used[slot] != 0) unlink(removals[slot]);
    }
    write_text(program_name);
    if (signal_number == SIGBUS) {
        const char *cable_file = info != nullptr ? port_cable_file_at(info->si_addr) : nullptr;
        write_text(": stopped by a bus error (SIGBUS): the cable file ");
        if (cable_file != nullptr) {
            write_text(cable_file);
            write_text(" ");
        }
        write_text("was cut short or removed under this end");
        if (activity[0] != '\0') {
            write_text(" while ");
            write_text(activity);
        }
    } else if (kept[0] != '\0') {
        write_text(": interrupted: ");
        write_text(kept);
    } else {
        write_text(": interrupted");
        if (activity[0] != '\0') {
            write_text(" while ");
            write_text(activity);
        }
    }
    write_text("\n");
    // _exit skips atexit handlers and stdio flushing, which are not async-signal-safe. SIGINT (2)
    // gives 128 + 2 = 130.
    _exit(signal_number == SIGBUS ? exit_after_bus_error : interrupt_exit_status(signal_number));
}

// Blocks the handled signals for the life of the object.
class signals_blocked {
public:
    signals_blocked() {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : handled_signals) sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    // Restoring the saved mask, rather than unblocking the set, keeps signals blocked that were
    // already blocked before this object.
    ~signals_blocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

private:
    sigset_t saved_{};
};

// Keeps at most size - 1 bytes and always terminates: a 2000-byte text in a 1024-byte buffer is
// cut to 1023. Null gives an empty string.
void copy_cut(char *to, size_t size, const char *from) {
    const size_t length = from == nullptr ? 0 : std::min(std::strlen(from), size - 1);
    if (length > 0) std::memcpy(to, from, length);
    to[length] = '\0';
}

}  // namespace

bool interrupt_install(const char *program, void (*before_exit)()) {
    {
        // Name and callback are in place before the first sigaction, so the earliest signal
        // already finds both.
        const signals_blocked blocked;
        copy_cut(program_name, sizeof program_name, program);
        run_before_exit = before_exit;
    }
    for (const int s : handled_signals) {
        struct sigaction previous {};
        if (sigaction(s, nullptr, &previous) != 0) return false;
        // Under nohup, for example, SIGHUP arrives ignored and stays so.
        if (s != SIGBUS && previous.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_sigaction = on_signal;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        // Holds the other signals back while the handler runs, so a second one cannot start the
        // cleanup again halfway through.
        for (const int other : handled_signals) sigaddset(&action.sa_mask, other);
        if (sigaction(s, &action, nullptr) != 0) return false;
    }
    return true;
}

void interrupt_set_activity(const char *what) {
    const signals_blocked blocked;
    copy_cut(activity, sizeof activity, what);
}

void interrupt_set_kept(const char *what) {
    const signals_blocked blocked;
    copy_cut(kept, sizeof kept, what);
}

int interrupt_remove_on_signal(const char *path) {
    // A path too long is refused, not cut: a shortened one could name another file to unlink.
    if (path == nullptr || std::strlen(path) >= PATH_MAX) return -1;
    const signals_blocked blocked;
    for (int slot = 0; slot < removal_slots; ++slot) {
        if (removal_used[slot] != 0) continue;
        copy_cut(removals[slot], PATH_MAX, path);
        removal_used[slot] = 1;
        return slot;
    }
    return -1;
}

void interrupt_forget(int slot) {
    // Accepts the -1 of a failed registration, so callers need not check before releasing.
    if (slot < 0 || slot >= removal_slots) return;
    const signals_blocked blocked;
    removal_used[slot] = 0;
}

// The target must hold 0 beforehand, or the first signal already ends the process, and must
// outlive the deferral; nullptr turns deferral off.
void interrupt_defer(volatile sig_atomic_t *signal_seen) {
    const signals_blocked blocked;
    deferred_to = signal_seen;
}

int interrupt_exit_status(int signal_number) { return signal_exit_base + signal_number; }

}  // namespace parlink_tool
