#include <gtest/gtest.h>

#include <string>

#include "nuvrek.h"

namespace {

const int kCheckLine = __LINE__ + 3;

int CheckPositive(int nValue) {
    XASSERT(nValue > 0, XSTDINV);
    return XSTDOK;
}

void CheckNotNull(const void *pPtr, int *pReached) {
    XASSERT_VOID(pPtr != NULL);
    *pReached = 1;
}

} // namespace

TEST(XStd, StatusValues) {
    EXPECT_EQ(1, XSTDOK);
    EXPECT_EQ(0, XSTDNON);
    EXPECT_EQ(-1, XSTDERR);
    EXPECT_EQ(-2, XSTDINV);
    EXPECT_EQ(1u, sizeof(xbool_t));
    EXPECT_EQ(4u, sizeof(XSTATUS));
}

TEST(XStd, AssertLineNamesFileFunctionAndLine) {
    testing::internal::CaptureStdout();
    XStd_AssertFailed("libnuvrek/src/data/map.cpp", "XMap_Put", "42");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("\033[31m<error>\033[0m Assert failed: libnuvrek/src/data/map.cpp:XMap_Put():42\n", out);
}

TEST(XStd, FailedCheckPrintsOneLineAndReturnsTheErrorValue) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(XSTDINV, CheckPositive(0));
    std::string out = testing::internal::GetCapturedStdout();
    std::string expect = std::string("\033[31m<error>\033[0m Assert failed: ") + __FILE__ +
                         ":CheckPositive():" + std::to_string(kCheckLine) + "\n";
    EXPECT_EQ(expect, out);

    testing::internal::CaptureStdout();
    EXPECT_EQ(XSTDOK, CheckPositive(3));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(XStd, FailedVoidCheckReturnsEarly) {
    int nReached = 0;
    testing::internal::CaptureStdout();
    CheckNotNull(NULL, &nReached);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, nReached);
    EXPECT_NE(std::string::npos, out.find("Assert failed: ")) << out;
    EXPECT_NE(std::string::npos, out.find(":CheckNotNull():")) << out;

    CheckNotNull(&nReached, &nReached);
    EXPECT_EQ(1, nReached);
}

TEST(XVer, VersionStrings) {
    EXPECT_STREQ("2.8 build 25 (13Jun2026)", Nuvrek_Version());
    EXPECT_STREQ("2.8.25", Nuvrek_VersionShort());
}
