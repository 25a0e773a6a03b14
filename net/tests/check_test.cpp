// The validation rules: every refusal with its exact message, and the
// edge cases that must be accepted.
#include "net_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What one validator call gave back. Holding the code and the text together lets a table row be
// judged in a single step, since a refusal counts as right only when both agree.
struct result {
    int code;
    std::string msg;
};

// Lends the validator a stack buffer through a span and copies the text out before the buffer
// dies. 512 bytes leaves room for the longest expected message, so the comparisons see whole texts
// rather than cut ones.
template <class F>
result checked(F &&f) {
    // Starts empty so that a check which accepts and writes nothing yields "", the value the
    // tables use for acceptance.
    char msg[512] = "";
    int code = f(std::span<char>(msg));
    return {code, msg};
}

// The expected code is derived from the expected text: an empty text means 0, anything else means
// KV_NET_INVALID. A refusal without a message therefore cannot be expressed here, and CheckSearch
// asserts that one by hand.
void expect_result(const result &got, const std::string &want, const std::string &what) {
    EXPECT_EQ(got.code, want.empty() ? 0 : KV_NET_INVALID) << what;
    EXPECT_EQ(got.msg, want) << what;
}

struct static_case {
    std::string address, gateway;
    // Views, not copies: the rows fill them from string literals, which live as long as the
    // program. A row built from a temporary string would leave them dangling.
    std::vector<std::string_view> dns;
    std::string message; // empty: accepted
};

TEST(CheckStatic, Table) {
    // 64 characters without a slash. The row using it expects the "please enter an address" text
    // and not the "add a prefix" text, so length is judged before the missing slash.
    const std::string long_addr(64, '1');
    const std::vector<static_case> cases = {
        {"", "", {}, "請輸入 IP 位址與網路前置長度，例如 192.168.1.20/24"},
        {long_addr, "", {}, "請輸入 IP 位址與網路前置長度，例如 192.168.1.20/24"},
        {"192.168.1.20", "", {}, "IP 位址要加上網路前置長度，例如 192.168.1.20/24"},
        {"192.168.1.20/",
         "",
         {},
         "網路前置長度要是 1 到 32 的數字（例如 24），或像 255.255.255.0 的遮罩"},
        {"192.168.1.20/0",
         "",
         {},
         "網路前置長度要是 1 到 32 的數字（例如 24），或像 255.255.255.0 的遮罩"},
        {"192.168.1.20/33",
         "",
         {},
         "網路前置長度要是 1 到 32 的數字（例如 24），或像 255.255.255.0 的遮罩"},
        {"192.168.1.20/2x",
         "",
         {},
         "網路前置長度要是 1 到 32 的數字（例如 24），或像 255.255.255.0 的遮罩"},
        {"192.168.1.20/255.0.255.0",
         "",
         {},
         "子網路遮罩「255.0.255.0」不正確（必須是連續的 1，例如 255.255.255.0）"},
        {"192.168.1.20/0.0.0.0",
         "",
         {},
         "子網路遮罩「0.0.0.0」不正確（必須是連續的 1，例如 255.255.255.0）"},
        {"192.168.1.256/24", "", {}, "IP 位址「192.168.1.256」不正確（要像 192.168.1.20）"},
        {"0.1.2.3/8", "", {}, "這個 IP 位址不能當成電腦的位址（0.x、127.x、多點傳播與保留位址）"},
        {"127.0.0.2/8", "", {}, "這個 IP 位址不能當成電腦的位址（0.x、127.x、多點傳播與保留位址）"},
        {"224.0.0.5/24",
         "",
         {},
         "這個 IP 位址不能當成電腦的位址（0.x、127.x、多點傳播與保留位址）"},
        {"240.1.1.1/24",
         "",
         {},
         "這個 IP 位址不能當成電腦的位址（0.x、127.x、多點傳播與保留位址）"},
        {"192.168.1.0/24",
         "",
         {},
         "這個位址是整個網段的「網路位址」，請換一個（例如最後一段不要是 0）"},
        {"192.168.1.255/24",
         "",
         {},
         "這個位址是整個網段的「廣播位址」，請換一個（例如最後一段不要是 255）"},
        {"10.0.0.0/31", "", {}, ""},
        {"10.0.0.1/32", "", {}, ""},
        {"192.168.1.20/24", "", {}, ""},
        {"192.168.1.20/255.255.255.0", "192.168.1.1", {}, ""},
        {"192.168.1.20/255.255.255.255", "", {}, ""},
        {"192.168.1.20/24", "router", {}, "閘道（路由器）位址「router」不正確"},
        {"192.168.1.20/24", "192.168.1.20", {}, "閘道不能和這台電腦的 IP 位址一樣"},
        {"192.168.1.20/24",
         "192.168.2.1",
         {},
         "閘道 192.168.2.1 不在這個網段裡（192.168.1.20/24）：電腦找不到路由器，會完全連不上網路"},
        {"192.168.1.20/255.255.255.0",
         "192.168.2.1",
         {},
         "閘道 192.168.2.1 "
         "不在這個網段裡（192.168.1.20/255.255.255.0）：電腦找不到路由器，會完全連不上網路"},
        {"192.168.1.20/24", "192.168.1.0", {}, "閘道位址不能是網段的網路位址或廣播位址"},
        {"192.168.1.20/24", "192.168.1.255", {}, "閘道位址不能是網段的網路位址或廣播位址"},
        {"192.168.1.20/24", "", {"1.1.1.1", "x", "y", "z"}, "最多只能設定 3 個 DNS 伺服器"},
        {"192.168.1.20/24",
         "",
         {"8.8.8"},
         "DNS 伺服器「8.8.8」不是正確的 IPv4 位址（例如 8.8.8.8）"},
        {"192.168.1.20/24", "", {"0.0.0.0"}, "DNS 伺服器「0.0.0.0」不能用（不是一般的單點位址）"},
        {"192.168.1.20/24",
         "",
         {"255.255.255.255"},
         "DNS 伺服器「255.255.255.255」不能用（不是一般的單點位址）"},
        {"192.168.1.20/24",
         "",
         {"127.0.0.53"},
         "DNS 伺服器「127.0.0.53」不能用（不是一般的單點位址）"},
        {"192.168.1.20/24",
         "",
         {"239.1.1.1"},
         "DNS 伺服器「239.1.1.1」不能用（不是一般的單點位址）"},
        {"192.168.1.20/24", "", {"240.1.1.1"}, ""},
        {"192.168.1.20/24", "", {"8.8.8.8", "1.1.1.1", "8.8.8.8"}, "DNS 伺服器「8.8.8.8」重複了"},
        {"192.168.1.20/24", "192.168.1.1", {"8.8.8.8", "1.1.1.1", "9.9.9.9"}, ""},
    };
    for (const auto &c : cases) {
        auto got = checked(
            [&](std::span<char> m) { return kv_net_check_static(c.address, c.gateway, c.dns, m); });
        // The label leaves out the DNS list, so rows that differ in DNS alone share a label and
        // are told apart by the message that gtest prints.
        expect_result(got, c.message, c.address + " gw " + c.gateway);
    }
}

TEST(CheckStatic, NetmaskGivesPrefix) {
    // Left unset because split_addr fills them on success, which the two return codes below
    // confirm before the values are compared.
    uint32_t a1, a2;
    int p1 = 0, p2 = 0;
    EXPECT_EQ(split_addr("10.1.2.3/24", &a1, &p1, {}), 0);
    EXPECT_EQ(split_addr("10.1.2.3/255.255.255.0", &a2, &p2, {}), 0);
    EXPECT_EQ(p1, 24);
    EXPECT_EQ(p2, 24);
    EXPECT_EQ(a1, a2);
}

TEST(CheckStatic, NullMessageBufferWritesNothing) {
    // An empty span has no room even for a terminator, so the code has to come back without a byte
    // being written.
    EXPECT_EQ(kv_net_check_static("x", "", {}, {}), KV_NET_INVALID);
    // The blank-name message is eight characters of three UTF-8 bytes each, 24 in all, and cannot
    // fit in 8. The text has to be cut with its terminator still inside the array, which the
    // strlen check below confirms.
    char tiny[8] = "zzzzzzz";
    EXPECT_EQ(kv_net_check_hostname("", tiny), KV_NET_INVALID);
    EXPECT_LT(strlen(tiny), sizeof tiny);
}

TEST(CheckDns, DuplicatesCompareTextAsTyped) {
    // The same address to a reader, with leading zeros in the second spelling.
    std::vector<std::string_view> same_address = {"8.8.8.8", "008.8.8.8"};
    // 008.8.8.8 is not a dotted address for inet_pton, so the first refusal
    // is its form, never a duplicate.
    auto got = checked([&](std::span<char> m) { return kv_net_check_dns(same_address, m); });
    EXPECT_EQ(got.msg, "DNS 伺服器「008.8.8.8」不是正確的 IPv4 位址（例如 8.8.8.8）");
    // No DNS servers at all is a valid choice, and acceptance works without a message buffer too.
    std::vector<std::string_view> empty;
    EXPECT_EQ(kv_net_check_dns(empty, {}), 0);
}

TEST(CheckIpv6, Table) {
    struct c6 {
        std::string address, gateway, message;
    };
    // The 77 letters plus "/64" make 80 characters and get the "please enter" text, not the
    // "incorrect address" one, so an overlong input is never quoted back. The two accepted rows at
    // the end have gateways outside the address's own prefix: unlike IPv4, no same-subnet rule
    // applies, since a router is commonly reached by its link-local address.
    const std::vector<c6> cases = {
        {"", "", "請輸入 IPv6 位址與前置長度，例如 fd00::5/64"},
        {"fd00::5", "", "請輸入 IPv6 位址與前置長度，例如 fd00::5/64"},
        {std::string(77, 'a') + "/64", "", "請輸入 IPv6 位址與前置長度，例如 fd00::5/64"},
        {"fd00::5/0", "", "IPv6 前置長度要是 1 到 128 的數字（例如 64）"},
        {"fd00::5/129", "", "IPv6 前置長度要是 1 到 128 的數字（例如 64）"},
        {"fd00::5/x", "", "IPv6 前置長度要是 1 到 128 的數字（例如 64）"},
        {"fd00::g/64", "", "IPv6 位址「fd00::g」不正確（例如 fd00::5）"},
        {"::/64", "", "這個 IPv6 位址不能當成電腦的位址（未指定、迴圈或多點傳播位址）"},
        {"::1/128", "", "這個 IPv6 位址不能當成電腦的位址（未指定、迴圈或多點傳播位址）"},
        {"ff02::1/64", "", "這個 IPv6 位址不能當成電腦的位址（未指定、迴圈或多點傳播位址）"},
        {"fd00::5/64", "gw", "IPv6 閘道「gw」不正確"},
        {"fd00::5/64", "::", "IPv6 閘道不能是未指定或多點傳播位址"},
        {"fd00::5/64", "ff02::2", "IPv6 閘道不能是未指定或多點傳播位址"},
        {"fd00::5/64", "fe80::1", ""},
        {"2001:db8::5/128", "2001:db8:1::1", ""},
    };
    for (const auto &c : cases) {
        auto got =
            checked([&](std::span<char> m) { return kv_net_check_ipv6(c.address, c.gateway, m); });
        expect_result(got, c.message, c.address + " gw " + c.gateway);
    }
}

TEST(CheckHostname, Table) {
    struct ch {
        std::string name, message;
    };
    // 63 and 64 letters sit on either side of the length limit. The Chinese name is short in
    // characters and bytes alike, so what refuses it is the character set.
    const std::vector<ch> cases = {
        {"", "電腦名稱不能空白"},
        {std::string(64, 'a'), "電腦名稱太長了（最多 63 個字元）"},
        {std::string(63, 'a'), ""},
        {"-pc", "電腦名稱不能以連字號（-）開頭或結尾"},
        {"pc-", "電腦名稱不能以連字號（-）開頭或結尾"},
        {"my_pc", "電腦名稱只能用英文字母、數字與連字號（-），不能有空白、底線或中文"},
        {"my pc", "電腦名稱只能用英文字母、數字與連字號（-），不能有空白、底線或中文"},
        {"電腦", "電腦名稱只能用英文字母、數字與連字號（-），不能有空白、底線或中文"},
        {"Office-PC-2", ""},
    };
    for (const auto &c : cases) {
        auto got = checked([&](std::span<char> m) { return kv_net_check_hostname(c.name, m); });
        expect_result(got, c.message, c.name);
    }
}

TEST(CheckSearch, TableAndNormalisedList) {
    struct cs {
        std::string input, message, list;
    };
    // 59 letters plus ".com" make exactly 63 characters, the longest name accepted; appending one
    // "x" in the table gives 64 and a refusal.
    const std::string d63 = std::string(59, 'a') + ".com";
    // Commas, spaces and tabs all separate, and runs of them collapse, so "\t," between two names
    // leaves a single space in the normalised list and no empty entry.
    const std::vector<cs> cases = {
        {"", "", ""},
        {"a.example,b.example c.example", "", "a.example b.example c.example"},
        {"  a.example\t,b.example  ", "", "a.example b.example"},
        {"a,b,c,d", "搜尋網域最多 3 個", ""},
        {"-bad.example", "搜尋網域「-bad.example」不正確", ""},
        {".bad.example", "搜尋網域「.bad.example」不正確", ""},
        {d63 + "x", "搜尋網域「" + d63 + "x」不正確", ""},
        {"bad_name.example", "搜尋網域「bad_name.example」只能用英文字母、數字、連字號與句點", ""},
    };
    for (const auto &c : cases) {
        // Filled with a marker because the empty input must actively produce an empty list; a
        // check that left the buffer alone would still show "unset".
        char list[128] = "unset";
        auto got = checked([&](std::span<char> m) { return check_search(c.input, list, m); });
        expect_result(got, c.message, c.input);
        // After a refusal the list's content is not part of the contract, so it is compared for
        // accepted input only.
        if (c.message.empty()) {
            EXPECT_EQ(std::string(list), c.list) << c.input;
        }
    }
    // Three long domains pass one by one but not joined: refused silently.
    auto got = checked([&](std::span<char> m) {
        // Lengths 63, 62 and 61 plus two separating spaces come to 188 characters. Trimming the
        // front makes the three names distinct while each stays within the limit of one name.
        return kv_net_check_search(d63 + " " + d63.substr(1) + " " + d63.substr(2), m);
    });
    // Checked by hand because expect_result would take the empty message for an acceptance.
    EXPECT_EQ(got.code, KV_NET_INVALID);
    EXPECT_EQ(got.msg, "");
}

TEST(CheckProxy, Table) {
    struct cp {
        std::string http, https, no_proxy, message;
    };
    const std::string scheme_msg = "代理伺服器網址要寫成 http://主機:埠號，例如 "
                                   "http://proxy.example.com:3128（只支援 http://）";
    const std::vector<cp> cases = {
        {"", "", "", ""},
        {"http://proxy.example:3128", "", "", ""},
        {"http://proxy.example:3128/", "", "", ""},
        {"http://proxy.example", "", "", ""},
        {"http://[fd00::1]", "", "", ""},
        {"http://[fd00::1]:8080", "", "", ""},
        {"https://proxy.example:3128", "", "", scheme_msg},
        {"proxy.example:3128", "", "", scheme_msg},
        {"http://", "", "", "代理伺服器網址不完整"},
        {"http://" + std::string(184, 'a'), "", "", "代理伺服器網址不完整"},
        {"http://" + std::string(183, 'a'), "", "", ""},
        {"http://user:pw@proxy.example:3128", "", "",
         "網址裡不能放帳號與密碼（設定檔所有人都讀得到）；需要驗證的代理伺服器請改用本機轉接"},
        {"http://proxy.example:3128/x", "", "",
         "代理伺服器網址只能有英文字母、數字、句點、連字號與埠號"},
        {"http://pro\"xy:1", "", "", "代理伺服器網址只能有英文字母、數字、句點、連字號與埠號"},
        {"http://proxy.example:$PORT", "", "",
         "代理伺服器網址只能有英文字母、數字、句點、連字號與埠號"},
        {"http://proxy.example:0", "", "", "代理伺服器的埠號要是 1 到 65535（例如 3128）"},
        {"http://proxy.example:65536", "", "", "代理伺服器的埠號要是 1 到 65535（例如 3128）"},
        {"http://proxy.example:", "", "", "代理伺服器的埠號要是 1 到 65535（例如 3128）"},
        {"", "ftp://x", "", scheme_msg},
        {"http://a:1", "http://b:0", "", "代理伺服器的埠號要是 1 到 65535（例如 3128）"},
        {"http://a:1", "", "localhost,.corp.example,*.local,10.0.0.0/8,[::1],a_b:80", ""},
        {"http://a:1", "", "a b",
         "「不使用代理」的清單只能寫主機名稱或網域，用逗號分開，例如 "
         "localhost,127.0.0.1,.example.com"},
        {"http://a:1", "", "a;rm",
         "「不使用代理」的清單只能寫主機名稱或網域，用逗號分開，例如 "
         "localhost,127.0.0.1,.example.com"},
        {"http://a:1", "", std::string(191, 'a'), "「不使用代理」的清單太長了"},
        {"http://a:1", "", std::string(190, 'a'), ""},
    };
    for (const auto &c : cases) {
        auto got = checked(
            [&](std::span<char> m) { return kv_net_proxy_check(c.http, c.https, c.no_proxy, m); });
        expect_result(got, c.message, c.http + " | " + c.https + " | " + c.no_proxy);
    }
}

TEST(ErrorTexts, EveryCode) {
    // The position in this list is the code itself, 0 to 7, so a new code has to be added at its
    // own index and the loop bound raised with it.
    const std::vector<std::string> texts = {"成功",
                                            "用法錯誤",
                                            "找不到這張網路卡",
                                            "需要系統管理員權限",
                                            "設定值不正確",
                                            "Wi-Fi 硬體不支援或尚未可用",
                                            "系統拒絕了這個變更",
                                            "連線測試沒有通過"};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(kv_net_strerror(i), texts[static_cast<size_t>(i)]);
    // One past the last code and a negative one: values outside the table must still give a
    // printable text rather than index beyond it.
    EXPECT_STREQ(kv_net_strerror(8), "未知的錯誤");
    EXPECT_STREQ(kv_net_strerror(-1), "未知的錯誤");
}

} // namespace
