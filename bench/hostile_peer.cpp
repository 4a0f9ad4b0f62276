// A hostile session peer at the frame level, for bench/session_bounds.sh.
// As a client it says hello and asks GET of the served file `huge`, then
//   flood N   sends N frames of 2048 bytes that are no session frames while
//             the server sums (some after each keep-alive, in the 400 ms
//             the server then works), and says how many went;
//   gaps      takes the server's frames until its reply and says how far
//             apart its keep-alives came, as this end saw them.
// As a server it answers every hello, STAT with a folder, and
//   listing   every LIST with a page of 1000 new names and MORE 1;
//   tree      every LIST with one page of a folder that holds 999 files
//             and one folder `s`, however deep the path;
// every other command `? UNKNOWN`; it ends when no frame has come for 30 s
// and says how many pages it gave.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "parlink/parlink.h"
#include "session/commands.h"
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

// The reply frame and the L frames of one page of entry lines.
bool send_page(session::link_channel &link, const session::frame_header &asked, const std::vector<std::string> &lines,
               bool more) {
    const auto send = [&](session::frame_kind kind, uint64_t position, const std::string &payload) {
        const std::vector<uint8_t> bytes = session::frame_bytes({kind, asked.session, asked.tag, position}, payload);
        return link.send_data(bytes.data(), bytes.size());
    };
    if (!send(session::frame_kind::reply, 0,
              "! LIST d 1.000000000 0755 " + std::to_string(lines.size()) + (more ? " 1" : " 0"))) {
        return false;
    }
    std::string held;
    uint64_t position = 0;
    for (const std::string &line : lines) {
        if (held.size() + line.size() > session::frame_payload_max) {
            if (!send(session::frame_kind::listing, position, held)) return false;
            position += held.size();
            held.clear();
        }
        held += line;
    }
    return held.empty() || send(session::frame_kind::listing, position, held);
}

std::vector<std::string> page_of(bool tree, uint64_t &given) {
    std::vector<std::string> lines;
    char name[32];
    for (int i = 0; i < (tree ? 999 : 1000); ++i) {
        if (tree) {
            std::snprintf(name, sizeof name, "f%03d", i);
        } else {
            std::snprintf(name, sizeof name, "n%010llu", static_cast<unsigned long long>(given++));
        }
        lines.push_back(std::string("f 1 1.000000000 0644 ") + name + "\n");
    }
    if (tree) lines.push_back("d 0 1.000000000 0755 s\n");
    return lines;
}

// One command of the hostile server's client; false when the link failed.
bool answer(session::link_channel &link, const session::frame_header &asked, std::string_view text, bool tree,
            uint64_t &given, long &pages) {
    const std::string word(text.substr(0, text.find(' ')));
    const auto reply = [&](const std::string &payload) {
        const std::vector<uint8_t> bytes =
            session::frame_bytes({session::frame_kind::reply, asked.session, asked.tag, 0}, payload);
        return link.send_data(bytes.data(), bytes.size());
    };
    if (word == "STAT") return reply("! STAT d 0 1.000000000 0755");
    if (word != "LIST") return reply(session::code_reply("UNKNOWN").payload());
    ++pages;
    return send_page(link, asked, page_of(tree, given), !tree);
}

int serve(session::link_channel &link, bool tree) {
    session::frame incoming;
    std::vector<session::piece> pieces;
    uint64_t given = 0;
    long pages = 0;
    while (link.receive_within(incoming, 30)) {
        session::cut_pieces(incoming.bytes, incoming.size, incoming.type, pieces);
        for (const session::piece &p : pieces) {
            const std::string_view text = p.text(incoming.bytes);
            if (p.what == session::piece_class::line) {
                const auto hello = session::parse_hello_line(text);
                const session::hello_verdict verdict = hello ? session::judge_hello(*hello) : session::hello_verdict{};
                if (verdict.accepted) {
                    link.send_line(session::hello_answer_text({hello->tag, verdict.session, false, false, 8}));
                }
            } else if (p.what == session::piece_class::frame && p.header.kind == session::frame_kind::command &&
                       !answer(link, p.header, text, tree, given, pages)) {
                std::fprintf(stderr, "bench_hostile_peer: a send failed after %ld pages\n", pages);
            }
        }
    }
    std::printf("%ld pages given\n", pages);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (mode != "flood" && mode != "gaps" && mode != "listing" && mode != "tree") {
        std::fprintf(stderr, "usage: bench_hostile_peer flood N | gaps | listing | tree\n");
        return 2;
    }
    if (par_open(0, 0) != 1) {
        std::fprintf(stderr, "bench_hostile_peer: the link does not open\n");
        return 1;
    }
    session::link_channel link(10);
    int status = 1;
    if (mode == "listing" || mode == "tree") {
        status = serve(link, mode == "tree");
    } else if (!begin(link)) {
        std::fprintf(stderr, "bench_hostile_peer: no session with the server\n");
    } else if (std::strcmp(argv[1], "flood") == 0) {
        status = flood(link, argc > 2 ? std::atol(argv[2]) : 5000);
    } else {
        status = gaps(link);
    }
    par_close();
    return status;
}
