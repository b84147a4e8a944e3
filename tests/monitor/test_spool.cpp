// The MQTT spool as the next monitor finds it: what a kill or a power loss leaves is read back
// whole or skipped, never taken for something else.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "spool.h"

namespace {

namespace fs = std::filesystem;

class Spool : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("rtdprobe-spool-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string text(const fs::path &p) const {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_;
};

TEST_F(Spool, WhatIsLeftComesBackInOrder) {
    std::vector<monitor::SpoolRecord> left;
    std::string error;
    {
        monitor::Spool s;
        ASSERT_TRUE(s.open(dir_.string(), "lab%2Fb1", left, error)) << error;
        EXPECT_TRUE(left.empty());
        const uint64_t a = s.append("lab/b1/pt100", "{\"n\":1}");
        s.append("lab/b1/event", "{\"n\":2}");
        s.append("lab/b1/pt100", "{\"n\":3}");
        s.done(a);
        // A second monitor of the board is kept off while this one holds the spool.
        monitor::Spool other;
        std::vector<monitor::SpoolRecord> none;
        EXPECT_FALSE(other.open(dir_.string(), "lab%2Fb1", none, error));
        EXPECT_NE(error.find("in use by another monitor"), std::string::npos) << error;
    }
    // A line torn by a power loss (its check fails), a done line torn into another number,
    // and a record cut by a kill while it was written.
    const fs::path path = dir_ / "lab%2Fb1.spool";
    {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << "R 9 00000000 lab/b1/pt100\t{\"n\":9}\n"
            << "D 3 00000000\n"
            << "R 4 12345678 lab/b1/pt1";
    }
    monitor::Spool s;
    ASSERT_TRUE(s.open(dir_.string(), "lab%2Fb1", left, error)) << error;
    EXPECT_EQ(s.damaged(), 2u);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].seq, 1u);
    EXPECT_EQ(left[0].topic, "lab/b1/event");
    EXPECT_EQ(left[0].payload, "{\"n\":2}");
    EXPECT_EQ(left[1].seq, 2u);
    EXPECT_EQ(left[1].payload, "{\"n\":3}");
    // Written anew from what was kept, numbered from 1; all done, cut back to its first line.
    EXPECT_EQ(text(path).substr(0, 25), "rtdprobe-monitor spool 1\n");
    s.done(1);
    s.done(2);
    s.compact(0, [&](size_t i) -> const monitor::SpoolRecord & { return left[i]; });
    EXPECT_EQ(text(path), "rtdprobe-monitor spool 1\n");
}

TEST_F(Spool, AFileThatIsNotASpoolIsRefused) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "b1.spool") << "board.jsonl by mistake\n";
    monitor::Spool s;
    std::vector<monitor::SpoolRecord> left;
    std::string error;
    EXPECT_FALSE(s.open(dir_.string(), "b1", left, error));
    EXPECT_NE(error.find("is not a spool of rtdprobe-monitor"), std::string::npos) << error;
    EXPECT_EQ(text(dir_ / "b1.spool"), "board.jsonl by mistake\n");
}

TEST_F(Spool, NamesKeepTopicsApart) {
    EXPECT_EQ(monitor::spool_name("rtdprobe", "b1"), "rtdprobe%2Fb1");
    EXPECT_EQ(monitor::spool_name("lab/line-1", "50%"), "lab%2Fline-1%2F50%25");
    EXPECT_EQ(monitor::spool_name(".x", "b"), "%2Ex%2Fb");
}

} // namespace
