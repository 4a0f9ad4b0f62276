// The frames of parlink net against the contract (docs/net.md): every
// vector of section 8 read by the cutter as its meaning says, and the
// packet and hello vectors written by the writer byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/wire.h"

namespace {

struct vector_line {
    std::string id;
    std::vector<uint8_t> bytes;
    std::string meaning;
};

std::vector<vector_line> read_vectors() {
    std::ifstream in(PARLINK_NET_DOC_PATH);
    std::vector<vector_line> out;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == "```vectors") {
            inside = true;
            continue;
        }
        if (!inside) continue;
        if (line == "```") break;
        const size_t arrow = line.find(" => ");
        std::istringstream words(line.substr(0, arrow));
        vector_line v;
        words >> v.id;
        for (std::string hex; words >> hex;) v.bytes.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
        v.meaning = line.substr(arrow + 4);
        out.push_back(v);
    }
    return out;
}

std::string meaning_of(const std::vector<uint8_t> &bytes, int type = 0) {
    net::piece pieces[net::max_pieces];
    const size_t count = net::cut_pieces(bytes.data(), bytes.size(), type, pieces);
    std::string out;
    size_t covered = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += " ++ ";
        out += net::describe(pieces[i]);
        EXPECT_EQ(pieces[i].offset, covered) << "every byte in one piece";
        covered += pieces[i].size;
    }
    EXPECT_EQ(covered, bytes.size());
    return out;
}

TEST(NetVectors, EachVectorMeansWhatTheContractSays) {
    const std::vector<vector_line> vectors = read_vectors();
    ASSERT_GE(vectors.size(), 18U) << "the vectors of docs/net.md section 8";
    for (const vector_line &v : vectors) EXPECT_EQ(meaning_of(v.bytes), v.meaning) << v.id;
}

TEST(NetVectors, PacketsAndHellosComeOutOfTheWriterByteForByte) {
    for (const vector_line &v : read_vectors()) {
        if (v.meaning.find(" ++ ") != std::string::npos) continue;
        net::piece p[net::max_pieces];
        net::cut_pieces(v.bytes.data(), v.bytes.size(), 0, p);
        uint8_t out[net::link_frame_bytes];
        size_t size = 0;
        if (p[0].what == net::piece_class::packet) {
            size = net::write_frame(net::kind_packet, v.bytes.data() + p[0].payload_offset, p[0].payload_size, out);
        } else if (p[0].what == net::piece_class::hello) {
            size = net::write_hello(p[0].fields, out);
        } else {
            continue;
        }
        EXPECT_EQ(std::vector<uint8_t>(out, out + size), v.bytes) << v.id;
    }
}

// N2.2, N4.1: the largest packet fills one link frame, and 256 of the
// smallest frames are the most pieces one link frame can hold.
TEST(NetFrames, TheLargestPacketFillsOneLinkFrameAndPiecesAreBounded) {
    std::vector<uint8_t> packet(net::payload_max, 0x45);
    std::vector<uint8_t> frame(net::link_frame_bytes);
    ASSERT_EQ(net::write_frame(net::kind_packet, packet.data(), packet.size(), frame.data()), net::link_frame_bytes);
    EXPECT_EQ(meaning_of(frame), "packet ipv4 2040");
    std::vector<uint8_t> empties;
    for (size_t i = 0; i < net::max_pieces; ++i) {
        uint8_t one[net::header_bytes];
        net::write_frame('Z', nullptr, 0, one);
        empties.insert(empties.end(), one, one + net::header_bytes);
    }
    net::piece pieces[net::max_pieces];
    EXPECT_EQ(net::cut_pieces(empties.data(), empties.size(), 0, pieces), net::max_pieces);
}

// N4.3 and N6.3: a file transfer's chunk is no net frame whatever it
// holds, and only a net frame whose check matches is one for the plain
// receiving commands.
TEST(NetFrames, ForeignFramesAndWhatThePlainReceiversRefuse) {
    const std::vector<vector_line> vectors = read_vectors();
    const std::vector<uint8_t> &ipv4 = vectors.front().bytes;
    EXPECT_EQ(meaning_of(ipv4, 1), "foreign");
    EXPECT_EQ(meaning_of(ipv4, 3), "foreign");
    EXPECT_TRUE(net::starts_net_frame(ipv4.data(), ipv4.size(), 0));
    EXPECT_FALSE(net::starts_net_frame(ipv4.data(), ipv4.size(), 2));
    std::vector<uint8_t> damaged = ipv4;
    damaged.back() ^= 1;
    EXPECT_FALSE(net::starts_net_frame(damaged.data(), damaged.size(), 0));
    const uint8_t text[] = {0xA1, 'i', 'l'};
    EXPECT_FALSE(net::starts_net_frame(text, sizeof text, 0));
}

}  // namespace
