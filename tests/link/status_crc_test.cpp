// Result-code table and the CRC-32/MPEG-2 checksum.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crc32.h"
#include "status.h"

namespace {

// The message is kept without the CR LF that GetStatusMessage adds.
struct StatusCase {
    UpgradeStatus code;
    const char* message;  // nullptr: no row
};

// Some codes share a text (6 and 17). Box codes start at 65536, apart from the small codes. Gaps
// such as 41 and 44 and negative codes have no row.
constexpr StatusCase kStatusCases[] = {
    {0, "Success!"},
    {2, "Can not connect serial port!"},
    {6, "User canceled the operate"},
    {17, "User canceled the operate"},
    {7, "Target not connect or target is error status!"},
    {10, "Target return error when oprate!"},
    {19, "Malloc memory error!"},
    {39, "Malloc memory error"},
    {24, "Send packet head error!"},
    {40, "Send Packet Error!Please Check serial port device"},
    {42, "Command Executed"},
    {65536, "STB check command line parameter error!"},
    {65537, "STB set address  overflow!"},
    {65542, "STB not dump all data!"},
    {41, nullptr},
    {-1, nullptr},
    {100, nullptr},
    {43, "Verify found a difference!"},  // ours, beyond the prescribed table
    {44, nullptr},
    {65543, nullptr},
    {65536 + 6, "STB not dump all data!"},  // 0x10006 is a box code, not 6
};

// The buffer is filled with '#' so that any byte an unknown code wrote would show. Known codes get
// their text plus CR LF, and StatusText gives the same text without it.
TEST(StatusTable, MessagesEndInCrLfAndUnknownCodesLeaveTheBufferAlone) {
    for (const StatusCase& c : kStatusCases) {
        SCOPED_TRACE(c.code);
        char buffer[256];
        std::memset(buffer, '#', sizeof buffer);
        buffer[255] = '\0';
        const bool found = GetStatusMessage(c.code, buffer);
        if (c.message == nullptr) {
            EXPECT_FALSE(found);
            for (int i = 0; i < 255; ++i) ASSERT_EQ(buffer[i], '#') << "byte " << i;
            EXPECT_EQ(StatusText(c.code), nullptr);
        } else {
            ASSERT_TRUE(found);
            EXPECT_EQ(std::string(buffer), std::string(c.message) + "\r\n");
            EXPECT_STREQ(StatusText(c.code), c.message);
        }
    }
}

// The 49 prescribed rows and the verify code of our own.
TEST(StatusTable, HasFiftyRowsThatAllFitTheBuffer) {
    int rows = 0;
    // The range from -10 to 69999 covers both the small codes and the box codes. The text, CR LF
    // and the terminating zero must fit 256 bytes.
    for (UpgradeStatus code = -10; code < 70000; ++code) {
        const char* text = StatusText(code);
        if (text == nullptr) continue;
        ++rows;
        EXPECT_LT(std::strlen(text) + 2, 256u) << code;
    }
    EXPECT_EQ(rows, 50);
}

TEST(Crc32, CheckValueChainingAndBitwiseAgreement) {
    // The table is built before the table-driven Crc32 is first used.
    Crc32InitTable();
    const uint8_t* digits = reinterpret_cast<const uint8_t*>("123456789");
    // 0x0376E6E7 is the published CRC-32/MPEG-2 check value for "123456789".
    EXPECT_EQ(Crc32(kCrcStart, digits, 9), 0x0376E6E7u);
    EXPECT_EQ(Crc32Update(kCrcStart, digits, 9), 0x0376E6E7u);
    // Passing one call's result as the next start gives the same value as one call over all nine
    // bytes.
    EXPECT_EQ(Crc32(Crc32(kCrcStart, digits, 4), digits + 4, 5), 0x0376E6E7u);
    EXPECT_EQ(Crc32(kCrcStart, digits, 0), kCrcStart);

    // Table entries as the bitwise rule builds them.
    const uint8_t zero = 0;
    // With the register's top byte set to n and a zero data byte, one step yields table entry n:
    // entry 0 is 0, and entry 1 is the polynomial 0x04C11DB7.
    EXPECT_EQ(Crc32Update(0u << 24, &zero, 1), 0u);
    EXPECT_EQ(Crc32Update(1u << 24, &zero, 1), 0x04C11DB7u);
}

// The table-driven form takes several bytes per step: every length around a
// step and every start offset must give what the bitwise rule gives.
TEST(Crc32, TableDrivenAgreesWithBitwiseAtEveryLengthAndOffset) {
    // The extra 16 bytes keep offset 3 plus 4096 inside the buffer.
    std::vector<uint8_t> data(4096 + 16);
    uint32_t x = 0x12345678u;
    for (uint8_t& b : data) {
        // A fixed seed gives the same pseudo-random bytes on every run.
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    // Offsets 0 to 7 start the data at every alignment, and lengths up to 40 reach past several
    // steps. A start value other than kCrcStart shows that the start is really used.
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t len = 0; len <= 40; ++len) {
            EXPECT_EQ(Crc32(0x89ABCDEFu, data.data() + offset, len),
                      Crc32Update(0x89ABCDEFu, data.data() + offset, len))
                << "offset " << offset << " length " << len;
        }
    }
    EXPECT_EQ(Crc32(kCrcStart, data.data() + 3, 4096),
              Crc32Update(kCrcStart, data.data() + 3, 4096));
}

// Appending the CRC most significant byte first makes the CRC over data plus CRC zero; the lengths
// are 1, 7 and 1024.
TEST(Crc32, AppendingTheCrcBigEndianGivesZero) {
    for (size_t len : {1u, 7u, 1024u}) {
        std::string data;
        for (size_t i = 0; i < len; ++i) data += static_cast<char>(i * 37 + 11);
        auto* p = reinterpret_cast<const uint8_t*>(data.data());
        const uint32_t crc = Crc32(kCrcStart, p, len);
        data += static_cast<char>(crc >> 24);
        data += static_cast<char>(crc >> 16);
        data += static_cast<char>(crc >> 8);
        data += static_cast<char>(crc);
        EXPECT_EQ(Crc32(kCrcStart, reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0u)
            << len;
    }
}

}  // namespace
