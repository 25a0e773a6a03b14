// The parsers and builders behind Wi-Fi and the connectivity test, fed
// ordinary and hostile input: scan results, wpa_supplicant.conf blocks, the
// ICMP echo, DNS queries and replies, HTTP status lines.
#include "net_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Runs wifi_parse_scan on TEXT and returns just the entries it filled in. MAX sizes the output and
// is therefore the room the parser gets. SAVED may hold at most 16 names, one for each row of the
// table below.
std::vector<kv_wifi_ap> scan(const std::string &text, std::vector<std::string> saved = {},
                             size_t max = 32) {
    // The table is static, so rows from an earlier call stay in it; the span passed below covers
    // only saved.size() rows, which keeps them out of the match.
    static char names[16][kv_wifi_ssid_size];
    for (size_t i = 0; i < saved.size(); ++i)
        copy_cut(std::span<char>(names[i], kv_wifi_ssid_size), saved[i]);
    std::vector<kv_wifi_ap> out(max);
    int n =
        wifi_parse_scan(text, std::span<const char[kv_wifi_ssid_size]>(names, saved.size()), out);
    // The parser returns how many entries it wrote; the unused tail goes, so size() is the number
    // of networks.
    out.resize(static_cast<size_t>(n));
    return out;
}

// Turns the list into one line per network, so a single comparison covers names, signals, flags
// and order: "Home 100 s" is a secured network at 100, "Cafe 0 o saved" an open one with a stored
// name.
std::string show(const std::vector<kv_wifi_ap> &aps) {
    std::string s;
    for (const auto &a : aps)
        s += std::string(a.ssid) + " " + std::to_string(a.signal) + (a.secured ? " s" : " o") +
             (a.saved ? " saved" : "") + "\n";
    return s;
}

TEST(WifiScan, SignalsDuplicatesAndOddLines) {
    // Home comes three times, at -80, -50 and -90, and must give one entry with the strongest
    // signal. The two heading lines, the tab-separated "bssid" line, the empty name and the line
    // without a name field must give none.
    const std::string text = "Selected interface 'wlan0'\n"
                             "bssid / frequency / signal level / flags / ssid\n"
                             "bssid\t1\t2\t3\tHeading\n"
                             "02:00:00:00:00:01\t2412\t-80\t[WPA2-PSK-CCMP][ESS]\tHome\n"
                             "02:00:00:00:00:02\t2437\t-50\t[WPA2-PSK-CCMP][ESS]\tHome\n"
                             "02:00:00:00:00:03\t2462\t-100\t[ESS]\tCafe\n"
                             "02:00:00:00:00:04\t5180\t-120\t[WEP][ESS]\tOld\n"
                             "02:00:00:00:00:05\t5200\t70\t[ESS]\tQuality\tmore\n"
                             "02:00:00:00:00:06\t5200\t170\t[ESS]\tHigh\n"
                             "02:00:00:00:00:07\t5200\t-30\t[ESS]\t\n"
                             "02:00:00:00:00:08\t5200\t-30\t[ESS]\n"
                             "02:00:00:00:00:09\t2412\t-90\t[WPA2-PSK-CCMP][ESS]\tHome\n"
                             "02:00:00:00:00:0a\t2412\t-60\t[ESS]\t咖啡店\n";
    // Negative levels fit 2 * (level + 100) held to 0..100: -50 gives 100, -60 gives 80, and -100
    // and -120 both give 0. Positive levels count as percentages, so 70 stays and 170 becomes 100.
    // Entries keep the order in which their names first appeared, not that of strength; a name
    // ends at a tab, and the saved name "Nowhere" adds no line.
    EXPECT_EQ(show(scan(text, {"Cafe", "Nowhere"})), "Home 100 s\n"
                                                     "Cafe 0 o saved\n"
                                                     "Old 0 s\n"
                                                     "Quality 70 o\n"
                                                     "High 100 o\n"
                                                     "咖啡店 80 o\n");
}

// wpa_cli escapes a name's bytes outside printable ASCII; the names of any
// script come back whole, control bytes stay escaped.
TEST(WifiScan, EscapedNamesAsWpaCliPrintsThem) {
    // Each doubled backslash here is a single one in the parsed text. In the "back" line an
    // escaped backslash is followed by x41: the pair becomes one backslash and x41 stays plain
    // text, so decoding must go through the name once, left to right. \xZZ is no hex escape and
    // the last backslash has nothing after it; both are kept as they are.
    const std::string text =
        "b\t1\t-60\t[ESS]\t\\xe8\\x80\\x81\\xe5\\xae\\xb6\n"                // 老家
        "b\t1\t-50\t[ESS]\t\\xe5\\x92\\x96\\xe5\\x95\\xa1\\xe5\\xba\\x97\n" // 咖啡店
        "b\t1\t-60\t[ESS]\ta\\\"b\\\\c\n"
        "b\t1\t-60\t[ESS]\tbell\\x07\\e[2J\\t\\n\\x7f\n"
        "b\t1\t-60\t[ESS]\tback\\\\x41\\xZZ\\\n"
        // The longest name, 32 bytes that are no ASCII, fits whole.
        "b\t1\t-60\t[ESS]\t" +
        [] {
            // The 32 bytes take 128 characters in escaped form, more than the 63 a name is cut to,
            // so the cut has to count decoded bytes.
            std::string s;
            for (int i = 0; i < 32; ++i)
                s += "\\xa9";
            return s;
        }() +
        "\n";
    // The saved name is given in plain bytes and still matches, which means the comparison is made
    // after decoding.
    EXPECT_EQ(show(scan(text, {"咖啡店"})), "老家 80 o\n"
                                            "咖啡店 100 o saved\n"
                                            "a\"b\\c 80 o\n"
                                            "bell\\x07\\e[2J\\t\\n\\x7f 80 o\n"
                                            "back\\x41\\xZZ\\ 80 o\n" +
                                                std::string(32, '\xa9') + " 80 o\n");
}

// Two limits: 40 different networks offered to 32 places fill those 32 and no more, and a name of
// 100 bytes comes back as its first 63, still terminated.
TEST(WifiScan, StopsAtRoomAndCutsLongNames) {
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "b\t1\t-60\t[ESS]\tnet" + std::to_string(i) + "\n";
    EXPECT_EQ(scan(text, {}, 32).size(), 32u);
    auto one = scan("b\t1\t-60\t[ESS]\t" + std::string(100, 'x') + "\n");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(std::string(one[0].ssid), std::string(63, 'x'));
}

// Calls wifi_conf_rewrite on TEXT, the whole file. FORGET names the block to drop and ADD the one
// to write; an empty string leaves that step out. An empty PSK writes an open network with
// key_mgmt=NONE. A negative result becomes "<refused>", which no rewritten file in these tests
// equals.
std::string rewrite(const std::string &text, const std::string &forget, const std::string &add,
                    const std::string &psk) {
    static char out[wifi_conf_read_size];
    long n = wifi_conf_rewrite(text, forget, add, psk, out);
    return n < 0 ? "<refused>" : std::string(out, static_cast<size_t>(n));
}

TEST(WifiConf, BlocksReplacedForgottenAndKept) {
    const std::string head = wifi_conf_head;
    const std::string a = "network={\n\tssid=\"A\"\n\tpsk=\"password1\"\n}\n";
    const std::string b = "network={\n\tssid=\"B\"\n\tkey_mgmt=NONE\n}\n";
    // The ssid is not the first key of this block, so the name has to be looked for through the
    // whole block; the comment line before it is not part of it.
    const std::string by_hand = "# mine\nnetwork={\n\tscan_ssid=1\n\tssid=\"C\"\n\tpriority=5\n}\n";
    // The blank line between A and B belongs to neither block, so it is still there after either
    // of them is removed.
    const std::string text = head + a + "\n" + b + by_hand;
    // A new password for a saved network: one block for it, at the end.
    EXPECT_EQ(rewrite(text, "", "A", "password2"),
              head + "\n" + b + by_hand + "network={\n\tssid=\"A\"\n\tpsk=\"password2\"\n}\n");
    // Forgetting takes out exactly the lines from "network={" to "}"; everything around them stays
    // byte for byte, and an unknown name changes nothing.
    EXPECT_EQ(rewrite(text, "B", "", ""), head + a + "\n" + by_hand);
    EXPECT_EQ(rewrite(text, "C", "", ""), head + a + "\n" + b + "# mine\n");
    EXPECT_EQ(rewrite(text, "none", "", ""), text);
    EXPECT_EQ(rewrite(head, "", "Open", ""),
              head + "network={\n\tssid=\"Open\"\n\tkey_mgmt=NONE\n}\n");
    // A block that never ends is kept as text, not swallowed.
    const std::string open_end = head + "network={\n\tssid=\"A\"\n";
    EXPECT_EQ(rewrite(open_end, "A", "", ""), open_end);
    // A file edited by hand without a last newline: its last block is still
    // one, and a new block starts on a line of its own.
    const std::string no_newline = head + b + "network={\n\tssid=\"C\"\n}";
    EXPECT_EQ(rewrite(no_newline, "C", "", ""), head + b);
    // The old block for C goes first, which leaves text that ends in a newline, so none is added.
    // In the next two checks the unterminated last line stays, and a newline has to come before
    // the new block.
    EXPECT_EQ(rewrite(no_newline, "", "C", ""),
              head + b + "network={\n\tssid=\"C\"\n\tkey_mgmt=NONE\n}\n");
    EXPECT_EQ(rewrite(no_newline, "", "A", "password1"), no_newline + "\n" + a);
    EXPECT_EQ(rewrite(head + "# no newline", "", "A", "password1"), head + "# no newline\n" + a);
    char names[4][kv_wifi_ssid_size];
    // The last argument is the number of rows in the table. With room for one name the result is 1
    // although the text has three, so it counts names stored, not names found.
    ASSERT_EQ(wifi_conf_ssids(text, names, 4), 3);
    EXPECT_STREQ(names[2], "C");
    EXPECT_EQ(wifi_conf_ssids(text, names, 1), 1);
}

TEST(WifiConf, ResultLongerThanWhatIsReadIsRefused) {
    std::string text = wifi_conf_head;
    // A filler line has 37 bytes, so the loop ends with the text 4 to 40 bytes short of the limit.
    // The text itself still fits, and it is the 39-byte block for A that has to take it over.
    while (text.size() < wifi_conf_read_size - 40)
        text += "# filler line of a hand-written file\n";
    EXPECT_EQ(rewrite(text, "", "A", "password1"), "<refused>");
    // Nothing is added here, so the same text comes back unchanged: the refusal depends on the
    // length of the result, not on the input being large.
    EXPECT_EQ(rewrite(text, "A", "", ""), text);
}

TEST(WifiChecks, SsidAndPasswordRules) {
    struct c {
        std::string value;
        bool psk;
        int code;
        const char *msg;
    };
    // The cases below hold pointers into these four strings, so the strings have to outlive the
    // table.
    const std::string ssid_len = "網路名稱（SSID）要是 1 到 32 個字元";
    const std::string ssid_bad = "網路名稱含有不能用的字元";
    const std::string psk_len = "Wi-Fi 密碼要是 8 到 63 個字元";
    const std::string psk_bad = "Wi-Fi 密碼含有不能用的字元";
    // Lengths are tried on both sides of each limit: 32 and 33 for a name, 7, 8, 63 and 64 for a
    // password. Quotes, backslashes and control bytes are refused because the values are written
    // between double quotes on one line of the configuration. Names may hold 0x7f and bytes
    // outside ASCII. The name with a zero byte gets an explicit length, since a plain literal
    // would end at that byte.
    const std::vector<c> cases = {
        {"", false, 4, ssid_len.c_str()},
        {std::string(32, 's'), false, 0, ""},
        {std::string(33, 's'), false, 4, ssid_len.c_str()},
        {"a\"b", false, 4, ssid_bad.c_str()},
        {"a\\b", false, 4, ssid_bad.c_str()},
        {"a\nb", false, 4, ssid_bad.c_str()},
        {std::string("a\0b", 3), false, 4, ssid_bad.c_str()},
        {"a\x1f", false, 4, ssid_bad.c_str()},
        {"咖啡店 \x7f", false, 0, ""},
        {std::string(7, 'p'), true, 4, psk_len.c_str()},
        {std::string(8, 'p'), true, 0, ""},
        {std::string(63, 'p'), true, 0, ""},
        {std::string(64, 'p'), true, 4, psk_len.c_str()},
        {"password\"", true, 4, psk_bad.c_str()},
        {"password\\", true, 4, psk_bad.c_str()},
        {"password\t", true, 4, psk_bad.c_str()},
    };
    for (const auto &k : cases) {
        // Starts empty, so the accepted cases also show that no message is written on success.
        char msg[128] = "";
        int r = k.psk ? wifi_check_psk(k.value, msg) : wifi_check_ssid(k.value, msg);
        EXPECT_EQ(r, k.code) << k.value;
        EXPECT_STREQ(msg, k.msg) << k.value;
    }
}

TEST(Icmp, EchoRequestLayoutAndChecksum) {
    unsigned char echo[icmp_echo_size];
    icmp_echo(2, echo);
    // Type 8 and code 0 make an echo request; then come two checksum bytes, left zero here, the
    // identifier "KV", the sequence number 2 with its high byte first, and the payload filled up
    // with zeros.
    const unsigned char want[] = {8, 0, 0, 0, 'K', 'V', 0, 2, 'k', 'a', 'v', 'r', 'i', 'n', 0, 0};
    unsigned char body[icmp_echo_size];
    memcpy(body, echo, sizeof body);
    // The checksum is blanked in a copy, so that the layout can be compared without it and the
    // original still has it for the next check.
    body[2] = body[3] = 0;
    EXPECT_EQ(0, memcmp(body, want, sizeof want));
    // A correct checksum makes the whole message sum to zero.
    EXPECT_EQ(inet_checksum(echo), 0);
    // The checksum of the RFC 1071 example words.
    const unsigned char words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The four words add up to 0x2ddf0; folding the carry 2 back in gives 0xddf2, and its
    // complement is 0x220d. The mask drops the upper bits that ~ sets once the value is widened to
    // int.
    EXPECT_EQ(inet_checksum(words), static_cast<uint16_t>(~0xddf2 & 0xffff));
}

// Builds a query in a buffer of the largest size and cuts it to the returned length. A refused
// name gives length 0 and so an empty result, which the tests below check for.
bytes query(const std::string &host, uint16_t id = 0x1234) {
    bytes out(dns_query_max);
    out.resize(dns_query(host, id, out));
    return out;
}

TEST(Dns, QueryLabels) {
    // 26 bytes: a 12-byte header with the id, the recursion flag and a question count of 1, then
    // the labels 3 "www" and 4 "test" with a closing zero, then type 1 (A) and class 1 (IN). One
    // dot at the end of the name changes nothing, while "a.b.." still has an empty label and is
    // refused.
    const bytes want = {0x12, 0x34, 1,   0, 0,   1,   0,   0,   0, 0, 0, 0, 3,
                        'w',  'w',  'w', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    EXPECT_EQ(query("www.test"), want);
    EXPECT_EQ(query("www.test."), want);
    for (const std::string &bad :
         std::vector<std::string>{"", ".", "a..b", ".a", "a.b..", std::string(64, 'x') + ".t"})
        EXPECT_TRUE(query(bad).empty()) << bad;
    EXPECT_FALSE(query(std::string(63, 'x') + ".t").empty());
    // Labels that fit one by one but make the query too long.
    std::string long_name;
    // Five labels of 60 letters take 61 bytes each, 305 in all, above the 255 that DNS allows for
    // a whole name.
    for (int i = 0; i < 5; ++i)
        long_name += std::string(60, 'a') + ".";
    EXPECT_TRUE(query(long_name).empty());
}

// A reply to query("www.test") with ANSWERS appended and ANCOUNT set to COUNT.
bytes reply(const bytes &answers, unsigned count) {
    bytes r = query("www.test");
    // 0x81 0x80 marks a response without an error, with recursion asked for and available. The
    // question stays in place, so the first answer starts at offset 26.
    r[2] = 0x81;
    r[3] = 0x80;
    r[6] = static_cast<unsigned char>(count >> 8);
    r[7] = static_cast<unsigned char>(count & 0xff);
    r.insert(r.end(), answers.begin(), answers.end());
    return r;
}

std::string answer_of(const bytes &r) {
    uint32_t addr = 0;
    if (!dns_answer(r, &addr))
        return "none";
    const auto *b = reinterpret_cast<const unsigned char *>(&addr);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

TEST(Dns, AnswerWalkOverOrdinaryAndHostileReplies) {
    // The records used as building blocks. 0xc0 12 is a compressed name pointing to offset 12,
    // where the question's name starts; then follow type, class, a time to live of 60, the data
    // length and the data. The record with 6 data bytes has type A but no IPv4 address in it, so
    // the walk must step over it by its length.
    const bytes ptr_a = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 0, 80};
    const bytes cname = {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'w', 'e', 'b', 0xc0, 12};
    const bytes labels_a = {3, 'w', 'e', 'b', 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 0, 81};
    const bytes aaaa = {0xc0, 12, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16, 0xfd, 0,
                        0,    0,  0, 0,  0, 0, 0, 0, 0, 0,  0, 0,  0,    1};
    const bytes a_len6 = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 6, 1, 2, 3, 4, 5, 6};
    auto cat = [](std::initializer_list<bytes> parts) {
        bytes out;
        for (const auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct c {
        const char *what;
        bytes r;
        const char *want;
    };
    // An answer whose name points at itself.
    bytes self_ptr = ptr_a;
    // The answer starts at offset 26, so its name now points to itself. The case expects the
    // address all the same: a pointer is passed over as two bytes, and following it would never
    // end.
    self_ptr[1] = static_cast<unsigned char>(reply({}, 0).size());
    bytes loop = reply(self_ptr, 1);
    bytes huge_label = reply({}, 1);
    huge_label.push_back(0x3f);
    huge_label.insert(huge_label.end(), 10, 'x');
    bytes question_runs_off = query("www.test");
    // 20 of the 26 bytes remain, which ends the packet after "tes", one byte short of what the
    // label length 4 promises.
    question_runs_off.resize(20);
    bytes header_only = query("www.test");
    header_only.resize(12);
    bytes data_len_past_end = reply(ptr_a, 1);
    // Sixth byte from the end is the high byte of the data length, which turns 4 into 0xff04 with
    // only 4 bytes behind it.
    data_len_past_end[data_len_past_end.size() - 6] = 0xff;
    // The count in the header is only an upper bound: with 65535 announced, a single real record
    // is still found, and with none the walk stops at the end of the packet. The truncated record
    // keeps 14 of its 16 bytes, so half of the address is gone.
    const std::vector<c> cases = {
        {"pointer name", reply(ptr_a, 1), "10.9.0.80"},
        {"after a CNAME", reply(cat({cname, ptr_a}), 2), "10.9.0.80"},
        {"labels name", reply(labels_a, 1), "10.9.0.81"},
        {"AAAA only", reply(aaaa, 1), "none"},
        {"A with 6 bytes skipped", reply(cat({a_len6, ptr_a}), 2), "10.9.0.80"},
        {"no answers", reply({}, 0), "none"},
        {"count beyond the packet", reply(ptr_a, 65535), "10.9.0.80"},
        {"count with nothing behind it", reply({}, 65535), "none"},
        {"truncated record", reply(bytes(ptr_a.begin(), ptr_a.begin() + 14), 1), "none"},
        {"pointer pointing at itself", loop, "10.9.0.80"},
        {"label longer than the packet", huge_label, "none"},
        {"question runs off the end", question_runs_off, "none"},
        {"header only", header_only, "none"},
        {"short", bytes(11, 0), "none"},
        {"data length past the end", data_len_past_end, "none"},
        {"lone pointer byte", cat({reply({}, 1), {0xc0}}), "none"},
    };
    for (const auto &k : cases)
        EXPECT_EQ(answer_of(k.r), k.want) << k.what;
}

TEST(Http, StatusLine) {
    struct c {
        std::string reply;
        int status;
    };
    // A code counts only once something follows it: "301" at the very end of the text gives 0,
    // "301 " gives 301. The prefix has to be in capitals. Of the overlong number nine digits are
    // kept, which still fits an int. The binary reply gets an explicit length because its first
    // byte is zero.
    const std::vector<c> cases = {
        {"HTTP/1.0 200 OK\r\n", 200},
        {"HTTP/1.1 404 Not Found\r\n", 404},
        {"HTTP/1.1 301", 0},
        {"HTTP/1.1 301 ", 301},
        {"HTTP/1.1 30", 0},
        {"HTTP/1.1 abc def", 0},
        {"http/1.1 200 OK\r\n", 0},
        {"SSH-2.0-OpenSSH_9.2\r\n", 0},
        {std::string("\x00\x01\x02\xff\xfe binary junk here", 22), 0},
        {"HTTP/1.1 2000000000000000 big", 200000000},
        {"", 0},
    };
    for (const auto &k : cases)
        EXPECT_EQ(http_status(k.reply), k.status) << k.reply;
}

} // namespace

namespace {

TEST(RunCapture, StatusOutputAndLimits) {
    struct c {
        std::vector<const char *> argv;
        int seconds;
        int status;
        std::string out;
    };
    // Standard error lands in the same output as standard output. Standard input is at its end, so
    // "read" returns at once with nothing. A program that cannot be found gives 127, and a death
    // by signal or a run past its time gives -1, with the output so far kept.
    const std::vector<c> cases = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 5, 3, "out\nerr\n"},
        {{"sh", "-c", "read x; echo \"[$x]\""}, 5, 0, "[]\n"},
        {{"no-such-program-here"}, 5, 127, ""},
        {{"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x"}, 5, 0, std::string(15, 'x')},
        {{"sh", "-c", "kill -9 $$"}, 5, -1, ""},
        {{"sh", "-c", "echo begun; exec sleep 30"}, 1, -1, "begun\n"},
    };
    for (const auto &k : cases) {
        // Room for 15 characters and the terminator. The case with 100000 bytes expects status 0,
        // so the rest must be read and dropped; closing the pipe early would end tr by a signal.
        char buf[16];
        int r = run_capture(k.argv, buf, k.seconds);
        EXPECT_EQ(r, k.status) << k.argv.back();
        EXPECT_EQ(std::string(buf), k.out) << k.argv.back();
    }
}

} // namespace
