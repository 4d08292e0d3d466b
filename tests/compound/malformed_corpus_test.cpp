// Real files broken at the compound file level, from other projects' test suites and fuzzers:
// each opens or fails with a storage status, and when it opens, every storage can be walked and
// every stream read to its end or to a failure, without a crash or a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/text.h"
#include "tests/compound/helpers.h"

namespace cfbtest {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> MalformedFiles() {
    std::vector<std::string> out;
    const fs::path dir = fs::path(VARNEX_CORPUS_DIR) / "malformed";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class MalformedCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(MalformedCorpus, OpensOrFailsCleanly) {
    const std::string path = (fs::path(VARNEX_CORPUS_DIR) / "malformed" / GetParam()).string();
    ComPtr<IStorage> root;
    std::string why;
    const HRESULT hr = cfb::OpenStorageFile(path, kRootMode, root.Put(), &why);
    if (FAILED(hr)) {
        const HRESULT known[] = {STG_E_FILEALREADYEXISTS, STG_E_INVALIDHEADER, STG_E_DOCFILECORRUPT, STG_E_READFAULT};
        EXPECT_NE(std::find(std::begin(known), std::end(known), hr), std::end(known)) << Hex(hr);
        EXPECT_FALSE(root);
        EXPECT_FALSE(why.empty());
        return;
    }
    ASSERT_TRUE(root);
    const WalkResult r = Walk(root.Get());
    EXPECT_GE(r.storages, 1u);
    std::vector<cfb::FileProblem> problems;
    EXPECT_EQ(cfb::CheckStorageFile(root.Get(), problems), S_OK);
    RecordProperty("streams", static_cast<int>(r.streams));
    RecordProperty("problems", static_cast<int>(problems.size()));
}

INSTANTIATE_TEST_SUITE_P(Files, MalformedCorpus, ::testing::ValuesIn(MalformedFiles()),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                             std::string n = i.param;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// The corpus must be there: an empty folder would make the suite above pass by testing nothing.
TEST(MalformedCorpusPresent, HasFiles) { EXPECT_GE(MalformedFiles().size(), 20u); }

}  // namespace
}  // namespace cfbtest
