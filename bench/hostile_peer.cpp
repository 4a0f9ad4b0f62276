// A hostile session client at the frame level, for bench/session_bounds.sh:
// it says hello and asks GET of the served file `huge`, then
//   flood N   sends N frames of 2048 bytes that are no session frames while
//             the server sums (some after each keep-alive, in the 400 ms
//             the server then works), and says how many went;
//   gaps      takes the server's frames until its reply and says how far
//             apart its keep-alives came, as this end saw them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "parlink/parlink.h"
#include "session/frames.h"
#include "session/link_channel.h"

namespace {

constexpr uint32_t peer_session = 0x5eed1234;

bool begin(session::link_channel &link) {
    session::frame answer;
    if (!link.send_line(session::hello_text(1, peer_session, "hostile")) || !link.receive(answer)) return false;
    const std::vector<uint8_t> get =
        session::frame_bytes({session::frame_kind::command, peer_session, 2, 0}, "GET huge - - - -");
    return link.send_data(get.data(), get.size());
}

int flood(session::link_channel &link, long count) {
    const std::vector<uint8_t> junk(session::data_frame_bytes, 'x');
    session::frame incoming;
    long sent = 0;
    while (sent < count && link.receive_within(incoming, 2)) {
        const uint64_t until = link.now_ms() + 250;
        while (sent < count && link.now_ms() < until) {
            if (link.send_data(junk.data(), junk.size())) ++sent;
        }
    }
    std::printf("%ld frames sent\n", sent);
    return sent == count ? 0 : 1;
}

int gaps(session::link_channel &link) {
    auto last = std::chrono::steady_clock::now();
    double longest = 0;
    int count = 0;
    int over = 0;
    session::frame incoming;
    std::vector<session::piece> pieces;
    for (bool replied = false; !replied && link.receive(incoming);) {
        const auto now = std::chrono::steady_clock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - last).count();
        last = now;
        session::cut_pieces(incoming.bytes, incoming.size, incoming.type, pieces);
        for (const session::piece &p : pieces) {
            if (p.what != session::piece_class::frame) continue;
            if (p.text(incoming.bytes)[0] != '+') {
                replied = true;
                continue;
            }
            ++count;
            longest = gap > longest ? gap : longest;
            over += gap > 500 ? 1 : 0;
        }
    }
    std::printf("%d keep-alives, the longest gap %.1f ms, %d over 500 ms\n", count, longest, over);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || (std::strcmp(argv[1], "flood") != 0 && std::strcmp(argv[1], "gaps") != 0)) {
        std::fprintf(stderr, "usage: bench_hostile_peer flood N | gaps\n");
        return 2;
    }
    if (par_open(0, 0) != 1) {
        std::fprintf(stderr, "bench_hostile_peer: the link does not open\n");
        return 1;
    }
    session::link_channel link(10);
    int status = 1;
    if (!begin(link)) {
        std::fprintf(stderr, "bench_hostile_peer: no session with the server\n");
    } else if (std::strcmp(argv[1], "flood") == 0) {
        status = flood(link, argc > 2 ? std::atol(argv[2]) : 5000);
    } else {
        status = gaps(link);
    }
    par_close();
    return status;
}
