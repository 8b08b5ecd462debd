// Runs every PDU of the malformed corpus (tools/make_malformed_pdus.py)
// through the readers the way the upper layer does: header first, then the
// body by PDU type. Each must end with the condition its manifest names;
// the exactly sized buffers let the sanitizers catch any read past them.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/pdu.h"

namespace {

// Spelled from the source root: the corpus belongs to the net layer.
const std::string kCorpus = std::string(TASKFIND_SOURCE_DIR) + "/tests/net/fixtures/malformed_pdus";
constexpr uint32_t kMaxReceivePdu = 16384;  // as the generator assumes

struct Expected {
    unsigned code = 0;
    std::string text;
};

std::map<std::string, Expected> readManifest() {
    std::map<std::string, Expected> manifest;
    std::ifstream in(kCorpus + "/expected.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t tab1 = line.find('\t');
        const size_t tab2 = line.find('\t', tab1 + 1);
        if (tab1 == std::string::npos || tab2 == std::string::npos) {
            ADD_FAILURE() << "bad manifest line: " << line;
            continue;
        }
        Expected e;
        e.code = unsigned(std::stoul(line.substr(tab1 + 1, tab2 - tab1 - 1), nullptr, 16));
        e.text = line.substr(tab2 + 1);
        manifest[line.substr(0, tab1)] = e;
    }
    return manifest;
}

std::vector<std::string> corpusFiles() {
    std::vector<std::string> names;
    if (DIR* dir = opendir(kCorpus.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pdu") == 0) names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// What the upper layer's readers make of one received PDU.
Condition readPdu(const uint8_t* bytes, size_t size) {
    PduHeader header;
    Condition cond = decodePDUTCPHead(bytes, size, kMaxReceivePdu, &header);
    if (cond.bad()) return cond;
    EXPECT_EQ(size, kPduHeaderLength + header.length) << "corpus files hold exactly one whole PDU";
    if (size != kPduHeaderLength + header.length) return cond;
    const uint8_t* body = bytes + kPduHeaderLength;
    switch (header.type) {
        case kPduAssociateRq:
        case kPduAssociateAc: {
            AssociatePdu pdu;
            return parseAssociate(bytes, header.length, &pdu);
        }
        case kPduPData: {
            uint32_t count = 0;
            return countPDataPdvs(body, header.length, &count);
        }
        default: {
            ShortPdu pdu;
            return parseShortPduBody(header.type, body, header.length, &pdu);
        }
    }
}

TEST(PduCorpus, EveryMalformedPduEndsWithItsCondition) {
    const std::map<std::string, Expected> manifest = readManifest();
    const std::vector<std::string> files = corpusFiles();
    ASSERT_FALSE(files.empty()) << "no corpus in " << kCorpus;
    EXPECT_EQ(files.size(), manifest.size()) << "every corpus file needs a manifest line and the reverse";
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        auto expected = manifest.find(name);
        ASSERT_NE(expected, manifest.end());
        std::ifstream in(kCorpus + "/" + name, std::ios::binary);
        const std::vector<char> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An exact heap copy: one byte past it is outside the allocation.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[content.size() + (content.empty() ? 1 : 0)]);
        std::copy(content.begin(), content.end(), bytes.get());
        const Condition cond = readPdu(bytes.get(), content.size());
        EXPECT_TRUE(cond.bad());
        EXPECT_EQ(cond.module(), kModuleNet);
        EXPECT_EQ(cond.code(), expected->second.code) << cond.text();
        EXPECT_EQ(std::string(cond.text()), expected->second.text);
    }
}

}  // namespace
