// The seam between the library and the platform: thin wrappers that send
// every register access and clock reading to the chosen backend through
// its table.  This is the one place where a backend is chosen, from the
// backends the environment can name, and the one place to hook checks,
// recording or fault injection into every access; the queries of
// queries.h reach the backend through its table too.
#include "parlink/port/port.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "parlink/port/assert.h"
#include "parlink/port/cable.h"
#include "parlink/port/fault.h"
#include "parlink/port/ppdev.h"
#include "parlink/port/record.h"
#include "parlink/port/wait.h"

namespace {

// The backends that PARLINK_BACKEND can name; the first is the default.
struct known_backend {
    const char *setting;
    const par_port_backend *(*entry)();
};
constexpr known_backend known_backends[] = {{"cable", port_cable_backend}, {"ppdev", port_ppdev_backend}};

// The backend chosen (beneath the recording, if any); nullptr until the
// first access or query chooses it.
const par_port_backend *chosen_backend = nullptr;
const par_port_backend *installed_backend = nullptr;

const par_port_backend *choose_from_environment() {
    const char *name = std::getenv("PARLINK_BACKEND");
    if (name == nullptr || name[0] == '\0') return known_backends[0].entry();
    for (const known_backend &known : known_backends) {
        if (std::strcmp(name, known.setting) == 0) return known.entry();
    }
    port_tell("PARLINK_BACKEND=%s is not a backend (use \"cable\" or \"ppdev\"); the port does not answer", name);
    return port_absent_backend();
}

uint16_t absent_in(uint16_t) { return PAR_NOTHING_ANSWERS; }
void absent_out(uint16_t, uint8_t) {}
int absent_attach(int) { return 0; }
int absent_where(int, char *text, size_t size) {
    return std::snprintf(text, size, "no port (PARLINK_BACKEND names no backend)");
}

const par_port_backend absent = {
    .name = "absent",
    .in = absent_in,
    .out = absent_out,
    .clock = port_monotonic_ms,
    .attach = absent_attach,
    .where = absent_where,
    .ends = nullptr,
    .rest_lines = nullptr,
    .takes_faults = false,
    .cable_file = false,
};

int trace_setting = -1;  // -1 not read yet, 0 off, 1 on
void (*trace_sink)(const char *) = nullptr;

}  // namespace

namespace {

// The backend every access goes to: the one chosen, or the line recording
// around it.  Until the choice is made it is `resolver`, whose functions
// make the choice and pass the access on, so that an access costs one
// call through this pointer and nothing else.
uint16_t resolving_in(uint16_t address);
void resolving_out(uint16_t address, uint8_t value);
uint32_t resolving_clock();

const par_port_backend resolver = {
    .name = "not chosen yet",
    .in = resolving_in,
    .out = resolving_out,
    .clock = resolving_clock,
    .attach = nullptr,
    .where = nullptr,
    .ends = nullptr,
    .rest_lines = nullptr,
    .takes_faults = false,
    .cable_file = false,
};
const par_port_backend *dispatch = &resolver;

void resolve() {
    chosen_backend =
        installed_backend != nullptr ? installed_backend : port_fault_from_environment(choose_from_environment());
    dispatch = port_record_around(chosen_backend);
}

uint16_t resolving_in(uint16_t address) {
    resolve();
    return dispatch->in(address);
}

void resolving_out(uint16_t address, uint8_t value) {
    resolve();
    dispatch->out(address, value);
}

uint32_t resolving_clock() {
    resolve();
    return dispatch->clock();
}

}  // namespace

const par_port_backend *port_backend() {
    if (chosen_backend == nullptr) resolve();
    return chosen_backend;
}

void port_use_backend(const par_port_backend *backend) {
    installed_backend = backend;
    chosen_backend = nullptr;
    dispatch = &resolver;
}

void port_reset() {
    installed_backend = nullptr;
    chosen_backend = nullptr;
    dispatch = &resolver;
    port_library_waiter = {};
    trace_setting = -1;
    trace_sink = nullptr;
    port_set_tell_sink(nullptr);
}

// Every backend returns a byte (0..255), so the result's upper byte is 0
// without a mask here.
uint16_t port_in(uint16_t address) { return dispatch->in(address); }

void port_out(uint16_t address, uint8_t value) { dispatch->out(address, value); }

// A clock reading marks the wait that reads next as one that reads the
// clock, which may block once the lines have been still for a while.
uint32_t clock_ms() {
    port_wait_clock_read(port_library_waiter);
    return dispatch->clock();
}

void port_set_trace_sink(void (*sink)(const char *message)) { trace_sink = sink; }

void port_trace(const char *message) {
    if (trace_sink != nullptr) trace_sink(message);
    if (port_record_state != 0) port_record_trace(message);
    if (trace_setting < 0) {
        const char *value = std::getenv("PARLINK_TRACE");
        trace_setting = (value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0) ? 1 : 0;
    }
    if (trace_setting == 1) {
        std::fprintf(stderr, "%s\n", message);
    }
}

const par_port_backend *port_absent_backend() { return &absent; }

// ---- Queries for tools ------------------------------------------------------

uint16_t port_printer_address(int port) {
    return port >= 0 && port < PAR_PRINTER_BLOCKS ? PAR_BLOCK_BASES[port] : 0;
}

uint16_t port_card_address() { return PAR_CARD_BASE; }

const char *port_backend_name() { return port_backend()->name; }

int port_backend_has_cable_file() { return port_backend()->cable_file ? 1 : 0; }

int port_attach(uint16_t address) {
    const int block = port_block_of(address);
    const par_port_backend *backend = port_backend();
    if (block < 0) {
        port_tell("there is no register block at I/O address 0x%X", static_cast<unsigned>(address));
        return 0;
    }
    return port_backend_attach(backend, block);
}

int port_where(uint16_t address, char *text, size_t size) {
    const int block = port_block_of(address);
    if (block < 0) return -1;
    if (text == nullptr) size = 0;
    return port_backend_where(port_backend(), block, text, size);
}

uint8_t port_read_status(uint16_t address) {
    const int block = port_block_of(address);
    if (block < 0) return PAR_NOTHING_ANSWERS;
    return static_cast<uint8_t>(port_in(static_cast<uint16_t>(PAR_BLOCK_BASES[block] + PAR_REG_STATUS)));
}

int port_cable_ends_of(uint16_t address, port_cable_ends *info) {
    const int block = port_block_of(address);
    if (block < 0 || info == nullptr) return -1;
    return port_backend_ends(port_backend(), block, info);
}

int port_peer_held(uint16_t address, uint32_t *held_ms) {
    PAR_ASSERT(held_ms != nullptr);
    const int block = port_block_of(address);
    if (block < 0 || held_ms == nullptr) return -1;
    return port_backend_peer_held(port_backend(), block, held_ms);
}

void port_sleep_us(uint32_t microseconds) {
    const timespec pause{0, static_cast<long>(microseconds) * 1000};
    nanosleep(&pause, nullptr);
}

void port_wait_for_peer(uint16_t address, uint8_t status, uint32_t timeout_us) {
    const int block = port_block_of(address);
    if (block >= 0) port_backend_wait_peer(port_backend(), block, status, timeout_us);
}

void port_wake_wait(uint16_t address) {
    const int block = port_block_of(address);
    if (block >= 0) port_backend_wake_wait(port_backend(), block);
}

// Every backend that this process may have used holds its own blocks.
void port_rest_lines() {
    for (const known_backend &known : known_backends) port_backend_rest_lines(known.entry());
}
