// The settings store, the generated proxy files, the /etc/hosts rewrite and
// the two status reports rendered from a fixed snapshot.
#include "net_internal.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Points the settings directory at a fresh temporary directory.
class Store : public ::testing::Test {
  protected:
    // The variable belongs to the whole process, so it is set before each test body and removed
    // after it. Left set, it would send later tests in the same binary to this test's directory.
    void SetUp() override { setenv("KAVRIN_NETCTL_DIR", dir.path().c_str(), 1); }
    void TearDown() override { unsetenv("KAVRIN_NETCTL_DIR"); }
    std::string conf() const { return dir.file("network.conf"); }
    // An absent file reads as "<missing>", which keeps it apart from a file that exists but is
    // empty.
    std::string text() const { return ts::read_file(conf()).value_or("<missing>"); }
    // Counts the names that do not start with a dot, so "." and ".." add nothing. The tests
    // compare the count with the files they expect, which shows whether a write left something
    // extra behind.
    int entries() const {
        int n = 0;
        DIR *d = opendir(dir.path().c_str());
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        return n;
    }
    // As a member it is built before SetUp asks for its path and destroyed after TearDown has
    // cleared the variable.
    ts::TempDir dir;
};

// A std::string copy lets the tests join it with + and take its size(). It is the text conf_set
// puts at the top of each file it writes.
const std::string header = network_conf_header;

TEST_F(Store, ConfDirFromEnvironmentAndEmptyValueIgnored) {
    EXPECT_EQ(std::string(conf_dir()), dir.path());
    // An empty value counts as unset: conf_dir() then gives a built-in path, and the test accepts
    // either of the two listed.
    setenv("KAVRIN_NETCTL_DIR", "", 1);
    std::string fallback = conf_dir();
    EXPECT_TRUE(fallback == "/etc/kavrin" || fallback == "/etc/kavrin/accounts") << fallback;
}

TEST_F(Store, GetFirstLineWinsAndValueMayBeEmpty) {
    // Each line sets one trap: a key inside a comment, the same key twice, an empty value, a
    // longer key that begins with "key", and a last line without a newline.
    const char *t = "# comment=x\nkey=first\nkey=second\nempty=\nkeyx=no\nlast=tail";
    char v[32];
    EXPECT_EQ(conf_get(t, "key", v), 1);
    EXPECT_STREQ(v, "first");
    EXPECT_EQ(conf_get(t, "empty", v), 1);
    EXPECT_STREQ(v, "");
    EXPECT_EQ(conf_get(t, "last", v), 1);
    EXPECT_STREQ(v, "tail");
    // "ke" begins the name "key" but is no key itself, so a match must cover the whole name up to
    // the equals sign. The result 0 also tells a missing key from one with an empty value, which
    // gives 1.
    EXPECT_EQ(conf_get(t, "ke", v), 0);
    EXPECT_EQ(conf_get(t, "missing", v), 0);
    // Four bytes hold three characters and the terminator, so "first" is cut to "fir". The lookup
    // still returns 1: a cut value is not reported as a failure.
    char small[4];
    EXPECT_EQ(conf_get(t, "key", small), 1);
    EXPECT_STREQ(small, "fir");
}

TEST_F(Store, SetKeepsEveryKeyOfAMessyFile) {
    // Hand-written comments, blank lines, garbage and no final newline.
    ts::write_file(conf(), "# mine\n\ngarbage line\neth0.mode=static\ndns=\n  spaced=1\n"
                           "eth0.addr=10.0.0.2/24");
    // A rewrite drops comments and blank lines, keeps the other lines in their order, even the
    // garbage and the indented one, and puts the changed key last. The old "dns=" line goes, and
    // the last line gains the newline it lacked.
    ASSERT_EQ(conf_set("dns", "1.1.1.1"), 0);
    EXPECT_EQ(text(), header + "garbage line\neth0.mode=static\n  spaced=1\neth0.addr=10.0.0.2/24\n"
                               "dns=1.1.1.1\n");
    // Setting a key to the value it already has still takes the full path through the rewrite, so
    // the line moves to the end.
    ASSERT_EQ(conf_set("eth0.mode", "static"), 0);
    EXPECT_EQ(text(), header + "garbage line\n  spaced=1\neth0.addr=10.0.0.2/24\ndns=1.1.1.1\n"
                               "eth0.mode=static\n");
    struct stat st;
    ASSERT_EQ(stat(conf().c_str(), &st), 0);
    // The mask 07777 strips the file type from st_mode and leaves the permission bits together
    // with setuid, setgid and sticky, so the comparison is exact.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(entries(), 1) << "no temporary file may stay behind";
}

TEST_F(Store, RemovingTheLastKeyDeletesTheFile) {
    ASSERT_EQ(conf_set("ipv6", "off"), 0);
    EXPECT_EQ(text(), header + "ipv6=off\n");
    // An empty value means removal. With the only key gone nothing but the header would be left,
    // and the file is deleted instead of being written that way.
    ASSERT_EQ(conf_set("ipv6", ""), 0);
    EXPECT_EQ(text(), "<missing>");
    EXPECT_EQ(conf_set("ipv6", ""), 0) << "removing from a missing file is fine";
}

TEST_F(Store, SetCreatesAMissingSettingsDirectory) {
    std::string sub = dir.file("new");
    setenv("KAVRIN_NETCTL_DIR", sub.c_str(), 1);
    ASSERT_EQ(conf_set("dns", "9.9.9.9"), 0);
    // Reads through the new path because conf() still names a file in the parent directory, where
    // nothing was written.
    EXPECT_EQ(ts::read_file(sub + "/network.conf").value_or(""), header + "dns=9.9.9.9\n");
}

TEST_F(Store, RewriteDropsLinesBeyondTheCopyLimit) {
    std::string big;
    // Lines have 44 bytes for k0 to k9 and 45 from k10 on, so the loop ends after 90 lines: 10 *
    // 44 + 80 * 45 = 4040 bytes.
    for (int i = 0; big.size() < 4000; ++i)
        big += "k" + std::to_string(i) + "=" + std::string(40, 'v') + "\n";
    char out[conf_copy_max + 1024];
    // Works on text and a buffer alone, without touching a file. The 6 in the check below is the
    // length of "new=1\n": old lines may take up to conf_copy_max bytes, and the new line is added
    // after them, so it survives even when old ones are dropped.
    size_t len = conf_rewrite(big, "new", "1", out);
    EXPECT_LE(len, conf_copy_max + 6);
    EXPECT_TRUE(std::string(out).ends_with("new=1\n"));
}

TEST_F(Store, AFileTooLongToReadWholeIsNeverRewritten) {
    std::string big = "# notes\n";
    while (big.size() < 4090)
        big += "k" + std::to_string(big.size()) + "=" + std::string(20, 'v') + "\n";
    // These 22 bytes bring the file to at least 4112, past the 4095 that can be read. A rewrite
    // based on a partial read would lose this address, so conf_set must fail and leave all bytes
    // as they were.
    big += "eth0.addr=10.0.0.2/24\n";
    ts::write_file(conf(), big);
    EXPECT_EQ(conf_set("dns", "1.1.1.1"), -1);
    EXPECT_EQ(text(), big);
}

// The tool never writes a file longer than what it reads back: a change
// whose result would pass the limit is refused and the file stays as it is.
TEST_F(Store, AResultLongerThanWhatIsReadIsNotWritten) {
    // Header, the line of "a" and "b=1\n": exactly 4095 bytes.
    std::string fits = "a=" + std::string(4095 - header.size() - 4 - 3, 'x') + "\n";
    ts::write_file(conf(), fits);
    EXPECT_EQ(conf_set("b", "1"), 0);
    EXPECT_EQ(text(), header + fits + "b=1\n");
    // One more x makes the result 4096 bytes. The file itself is still short enough to be read
    // whole, so it is the length of the result that causes the refusal here.
    std::string one_more = "a=" + std::string(4095 - header.size() - 4 - 2, 'x') + "\n";
    ts::write_file(conf(), one_more);
    EXPECT_EQ(conf_set("b", "1"), -1);
    EXPECT_EQ(text(), one_more);
    char msg[256] = "";
    const conf_change change[] = {{"b", "1"}};
    // conf_fits judges a list of changes without writing them and fills in the message for the
    // user, where conf_set only returns -1. Both have to agree on the limit.
    EXPECT_EQ(conf_fits(change, msg), KV_NET_REFUSED);
    EXPECT_STREQ(msg, "設定檔 network.conf 太長了（最多 4095 "
                      "位元組），這次的變更沒有套用：請先刪掉用不到的行");
    // Removing a key still works: the result is shorter.
    EXPECT_EQ(conf_set("a", ""), 0);
    EXPECT_FALSE(ts::read_file(conf()));
}

TEST_F(Store, AtomicWriteFailureLeavesNothing) {
    // The parent directories do not exist, and write_file_atomic does not create them, so it
    // fails.
    std::string missing = dir.file("no/such/file");
    EXPECT_EQ(write_file_atomic(missing.c_str(), "x", 0644), -1);
    std::string target = dir.file("target");
    ts::write_file(target, "old");
    // The replaced file takes the mode passed in the call, 0600, and not the one the old file had.
    EXPECT_EQ(write_file_atomic(target.c_str(), "new\n", 0600), 0);
    EXPECT_EQ(ts::read_file(target).value_or(""), "new\n");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Renaming over a directory fails: the old entry stays and no
    // temporary file is left.
    std::string d = dir.file("adir");
    mkdir(d.c_str(), 0755);
    EXPECT_EQ(write_file_atomic(d.c_str(), "x", 0644), -1);
    // The two entries are "target" and "adir"; a temporary file from the failed rename would make
    // it three.
    EXPECT_EQ(entries(), 2);
}

TEST_F(Store, ProxyGetReadsTheThreeKeys) {
    ts::write_file(conf(), "proxy.https=http://s:1\nproxy.no=localhost\n");
    // The struct is left uninitialised on purpose of the check: kv_net_proxy_get has to fill every
    // field itself, also http, whose key is missing from the file and must come back as an empty
    // string.
    kv_net_proxy p;
    kv_net_proxy_get(&p);
    EXPECT_STREQ(p.http, "");
    EXPECT_STREQ(p.https, "http://s:1");
    EXPECT_STREQ(p.no_proxy, "localhost");
    EXPECT_EQ(p.enabled, 1);
    ts::write_file(conf(), "proxy.no=localhost\n");
    kv_net_proxy_get(&p);
    // Only an http or https address turns the proxy on. A list of exceptions alone leaves enabled
    // at 0.
    EXPECT_EQ(p.enabled, 0);
}

// Builds a proxy by hand with the same rule for enabled that the settings reader follows: 1 as
// soon as one of the two addresses is not empty. The other bytes start as zero.
kv_net_proxy make_proxy(const char *http, const char *https, const char *no) {
    kv_net_proxy p{};
    copy_cut(p.http, http);
    copy_cut(p.https, https);
    copy_cut(p.no_proxy, no);
    p.enabled = p.http[0] || p.https[0];
    return p;
}

TEST(ProxyFiles, AptAndShellTexts) {
    char out[proxy_text_size];
    // With https empty, the http address serves both protocols. For apt, ".corp.example" loses its
    // leading dot, while the "*.local" pattern, the address range and the empty item produce no
    // line. The shell text further down keeps the same list unchanged.
    auto p = make_proxy("http://p:3128", "", "localhost,.corp.example,*.local,10.0.0.0/8,,x");
    proxy_apt_text(p, out);
    EXPECT_EQ(
        std::string(out),
        "// kavrin-net：由「網路」設定寫入，請用 kavrin-net proxy 修改\n"
        "Acquire::http::Proxy \"http://p:3128\";\nAcquire::https::Proxy \"http://p:3128\";\n"
        "Acquire::http::Proxy::\"localhost\" \"DIRECT\";\n"
        "Acquire::https::Proxy::\"localhost\" \"DIRECT\";\n"
        "Acquire::http::Proxy::\"corp.example\" \"DIRECT\";\n"
        "Acquire::https::Proxy::\"corp.example\" \"DIRECT\";\n"
        "Acquire::http::Proxy::\"x\" \"DIRECT\";\nAcquire::https::Proxy::\"x\" \"DIRECT\";\n");
    proxy_shell_text(p, out);
    EXPECT_EQ(std::string(out),
              "# kavrin-net：由「網路」設定寫入，請用 kavrin-net proxy 修改\n"
              "export http_proxy=\"http://p:3128\" HTTP_PROXY=\"http://p:3128\"\n"
              "export https_proxy=\"http://p:3128\" HTTPS_PROXY=\"http://p:3128\"\n"
              "export no_proxy=\"localhost,.corp.example,*.local,10.0.0.0/8,,x\" "
              "NO_PROXY=\"localhost,.corp.example,*.local,10.0.0.0/8,,x\"\n");

    // The mirrored case: only https is set, so http borrows it. An empty exception list is written
    // as unset, which also clears a value the shell has inherited.
    auto s = make_proxy("", "http://s:8080", "");
    proxy_shell_text(s, out);
    EXPECT_EQ(std::string(out),
              "# kavrin-net：由「網路」設定寫入，請用 kavrin-net proxy 修改\n"
              "export http_proxy=\"http://s:8080\" HTTP_PROXY=\"http://s:8080\"\n"
              "export https_proxy=\"http://s:8080\" HTTPS_PROXY=\"http://s:8080\"\n"
              "unset no_proxy NO_PROXY\n");
}

TEST(ProxyFiles, AptFileNeverEndsInACutLine) {
    // Many one-letter items fill the file; whatever is written must be
    // whole lines that fit the limit.
    std::string items;
    // Makes 95 letters and 94 commas, 189 characters. Written in full, an item costs 36 bytes for
    // its http line and 37 for its https line, so 95 items would need 95 * 73 = 6935 bytes.
    for (int i = 0; i < 95; ++i)
        items += std::string(i ? "," : "") + static_cast<char>('a' + i % 26);
    auto p = make_proxy(("http://" + std::string(180, 'h') + ":1").c_str(), "", items.c_str());
    char out[proxy_text_size];
    size_t len = proxy_apt_text(p, out);
    // A length strictly below the buffer size leaves room for the terminator. The newline as last
    // character shows that the text stops between lines, and finding item "a" shows that the list
    // is cut at its end and not dropped altogether.
    EXPECT_LT(len, proxy_text_size);
    EXPECT_EQ(out[len - 1], '\n');
    EXPECT_GE(proxy_text_size - len, 1u);
    EXPECT_NE(std::string(out).find("Proxy::\"a\" \"DIRECT\""), std::string::npos);
}

TEST(HostsFile, RenameOnlyNameFieldsAndFoldBlanks) {
    struct rename_case {
        std::string in, old_name, out;
    };
    const std::vector<rename_case> cases = {
        {"# old comment  old\n127.0.0.1\tlocalhost   old\nold 10.0.0.1\n"
         "::1 localhost ip6-localhost\n10.0.0.2 oldx old.lan  old",
         "old",
         "# old comment  old\n127.0.0.1 localhost new\nold 10.0.0.1\n"
         "::1 localhost ip6-localhost\n10.0.0.2 oldx old.lan new\n"},
        // A machine still called "localhost" keeps the loopback entries.
        {"127.0.0.1  localhost\n::1 localhost ip6-localhost\n", "localhost",
         "127.0.0.1 localhost\n::1 localhost ip6-localhost\n"},
    };
    for (const auto &c : cases) {
        char out[hosts_text_max + 1];
        long len = hosts_rename_text(c.in, c.old_name, "new", out);
        // Stops here on -1, because after a failure the buffer holds nothing worth comparing.
        ASSERT_GE(len, 0) << c.in;
        EXPECT_EQ(std::string(out), c.out) << c.in;
    }
}

TEST(HostsFile, TooLongTextIsLeftAlone) {
    char out[hosts_text_max + 1];
    // No field equals "a", so nothing would be renamed; the length of the line alone leads to the
    // refusal.
    std::string long_line = "10.0.0.1 " + std::string(300, 'a') + "\n";
    EXPECT_EQ(hosts_rename_text(long_line, "a", "b", out), -1);
    // Many short old names replaced by a long new one would overflow a line.
    std::string many = "10.0.0.1";
    // The input line has 8 + 100 * 2 = 208 characters. With every "o" replaced by 60 letters it
    // would grow to 8 + 100 * 61 = 6108.
    for (int i = 0; i < 100; ++i)
        many += " o";
    EXPECT_EQ(hosts_rename_text(many, "o", std::string(60, 'n'), out), -1);
}

TEST(MachineConf, KeepsOtherLinesAndReplacesTheName) {
    char out[machine_read_size + 128];
    // The old hostname line and the blank line go, the others stay in order, and the new name
    // comes last. The final line has no newline in the input and must get one, or the name would
    // be glued to it.
    machine_conf_text("lang=zh_TW\nhostname=old\n\ntz=Asia/Taipei", "new", out);
    EXPECT_EQ(std::string(out), "lang=zh_TW\ntz=Asia/Taipei\nhostname=new\n");
    machine_conf_text("", "pc", out);
    EXPECT_EQ(std::string(out), "hostname=pc\n");
}

// The fixed snapshot behind the report tests. Starting from zeroes matters: fields not set below
// are read by the reports as off, absent or empty.
kv_net sample() {
    kv_net n{};
    // The quote must appear as it is in the text report and escaped in the JSON one. The tab in
    // the driver name below does the same for control characters.
    copy_cut(n.hostname, "pc\"1");
    n.count = 3;
    kv_net_if &lo = n.ifs[0];
    copy_cut(lo.name, "lo");
    lo.type = 0;
    lo.admin_up = lo.link = 1;
    copy_cut(lo.mode, "none");
    lo.has_ipv4 = 1;
    copy_cut(lo.address, "127.0.0.1");
    lo.prefix = 8;
    copy_cut(lo.netmask, "255.0.0.0");
    kv_net_if &e = n.ifs[1];
    copy_cut(e.name, "eth0");
    e.type = 1;
    copy_cut(e.mac, "02:00:00:00:00:01");
    e.admin_up = e.link = e.managed = 1;
    copy_cut(e.mode, "static");
    e.has_ipv4 = 1;
    copy_cut(e.address, "10.0.0.5");
    e.prefix = 24;
    copy_cut(e.netmask, "255.255.255.0");
    copy_cut(e.gateway, "10.0.0.1");
    e.ipv6_count = 1;
    copy_cut(e.ipv6[0], "fd00::5/64");
    copy_cut(e.gateway6, "fd00::1");
    copy_cut(e.driver, "Virtio\tNIC");
    // Flags and has_ipv4 stay zero for this card, so it is reported as switched off and
    // unconnected, and its JSON "ipv4" is null instead of an object.
    kv_net_if &w = n.ifs[2];
    copy_cut(w.name, "wlan0");
    w.type = 2;
    copy_cut(w.mode, "none");
    n.dns_count = 2;
    copy_cut(n.dns[0], "1.1.1.1");
    copy_cut(n.dns[1], "8.8.8.8");
    copy_cut(n.dns_mode, "static");
    n.ipv6_on = 1;
    copy_cut(n.ipv6_mode, "static");
    copy_cut(n.ipv6_addr, "fd00::5/64");
    copy_cut(n.ipv6_gw, "fd00::1");
    copy_cut(n.search, "lan example.org");
    copy_cut(n.dhcp_server, "10.0.0.1");
    n.lease_secs = 3600;
    n.lease_age = 12;
    return n;
}

std::string render(void (*fn)(FILE *, const kv_net &, const kv_net_proxy &), const kv_net &n,
                   const kv_net_proxy &p) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    fn(f, n, p);
    // open_memstream makes buf and size valid only after a flush or close, so the stream is closed
    // before the string is built. The buffer then belongs to the caller and has to be freed.
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

TEST(Report, TextFromSnapshot) {
    // Equal addresses are printed once. Different ones appear side by side with a slash, as the
    // variants test shows.
    auto p = make_proxy("http://p:1", "http://p:1", "");
    EXPECT_EQ(render(kv_net_report_text, sample(), p),
              "主機名稱：pc\"1\n"
              "\nlo  （迴圈介面）\n  IPv4：127.0.0.1/8\n"
              "\neth0  （有線網路，使用中）\n  狀態：已開啟、已連線\n  MAC：02:00:00:00:00:01\n"
              "  型號：Virtio\tNIC\n  IPv4：10.0.0.5/24（遮罩 255.255.255.0，手動）\n"
              "  閘道：10.0.0.1\n  IPv6：fd00::5/64\n"
              "\nwlan0  （Wi-Fi）\n  狀態：已關閉、沒有連線\n"
              "  （核心的網路堆疊目前只使用第一張實體網路卡；這張只能開關）\n"
              "\nDNS（手動）：1.1.1.1, 8.8.8.8\n搜尋網域：lan example.org\n"
              "IPv6：手動（fd00::5/64，閘道 fd00::1）\n代理伺服器：http://p:1\n"
              "DHCP：伺服器 10.0.0.1，租約 3600 秒，取得於 12 秒前\n");
}

TEST(Report, TextVariants) {
    kv_net n = sample();
    // Only the flag is cleared while the address text stays in the struct, so the report must go
    // by has_ipv4 to print that there is no address yet.
    n.ifs[1].has_ipv4 = 0;
    n.ifs[1].gateway[0] = '\0';
    copy_cut(n.ifs[1].mode, "dhcp");
    n.dns_count = 0;
    copy_cut(n.dns_mode, "auto");
    n.search[0] = '\0';
    n.ipv6_on = 0;
    copy_cut(n.ipv6_mode, "off");
    n.ipv6_addr[0] = '\0';
    // An empty server drops the whole DHCP line, even though lease_secs still holds 3600 from the
    // sample.
    n.dhcp_server[0] = '\0';
    std::string off = render(kv_net_report_text, n, make_proxy("", "", ""));
    EXPECT_NE(off.find("  狀態：已開啟、已連線\n  MAC：02:00:00:00:00:01\n  型號：Virtio\tNIC\n"
                       "  IPv4：（還沒有位址）\n  IPv6：fd00::5/64\n"),
              std::string::npos)
        << off;
    EXPECT_TRUE(off.ends_with("\nDNS（自動）：（沒有）\nIPv6：已關閉\n代理伺服器：沒有使用\n"))
        << off;

    n.ipv6_on = 1;
    copy_cut(n.ipv6_mode, "auto");
    copy_cut(n.dhcp_server, "10.0.0.1");
    // A lease of 0 seconds leaves out the lease part of the line, while server and age are still
    // printed.
    n.lease_secs = 0;
    n.lease_age = 5;
    std::string two = render(kv_net_report_text, n, make_proxy("", "http://s:2", ""));
    EXPECT_TRUE(two.ends_with(
        "IPv6：自動\n代理伺服器： ／ http://s:2\nDHCP：伺服器 10.0.0.1，取得於 5 秒前\n"))
        << two;
    std::string both = render(kv_net_report_text, n, make_proxy("http://a:1", "http://b:2", ""));
    EXPECT_NE(both.find("代理伺服器：http://a:1 ／ http://b:2\n"), std::string::npos);
}

TEST(Report, JsonFromSnapshot) {
    // The JSON report gives the stored values: https stays empty here and is not filled from http
    // as in the generated proxy files. The backslash in the exception list has to come out
    // doubled.
    auto p = make_proxy("http://p:1", "", "local\\host");
    EXPECT_EQ(
        render(kv_net_report_json, sample(), p),
        "{\"ok\":true,\"hostname\":\"pc\\\"1\",\"ipv6\":true,\"ipv6_mode\":\"static\","
        "\"search\":\"lan example.org\",\"proxy\":{\"http\":\"http://p:1\",\"https\":\"\","
        "\"no_proxy\":\"local\\\\host\"},\"dns_mode\":\"static\",\"dns\":[\"1.1.1.1\","
        "\"8.8.8.8\"],\"dhcp\":{\"server\":\"10.0.0.1\",\"lease_secs\":3600,\"lease_age\":12},"
        "\"interfaces\":[{\"name\":\"lo\",\"type\":\"loopback\",\"mac\":\"\",\"admin_up\":true,"
        "\"link\":\"up\",\"managed\":false,\"mode\":\"none\",\"ipv4\":{\"address\":\"127.0.0.1\","
        "\"prefix\":8,\"netmask\":\"255.0.0.0\"},\"gateway\":\"\",\"ipv6\":[],\"gateway6\":\"\","
        "\"driver\":\"\"},{\"name\":\"eth0\",\"type\":\"ethernet\",\"mac\":\"02:00:00:00:00:01\","
        "\"admin_up\":true,\"link\":\"up\",\"managed\":true,\"mode\":\"static\",\"ipv4\":{"
        "\"address\":\"10.0.0.5\",\"prefix\":24,\"netmask\":\"255.255.255.0\"},\"gateway\":"
        "\"10.0.0.1\",\"ipv6\":[\"fd00::5/64\"],\"gateway6\":\"fd00::1\",\"driver\":"
        "\"Virtio\\u0009NIC\"},{\"name\":\"wlan0\",\"type\":\"wifi\",\"mac\":\"\",\"admin_up\":"
        "false,\"link\":\"down\",\"managed\":false,\"mode\":\"none\",\"ipv4\":null,\"gateway\":"
        "\"\",\"ipv6\":[],\"gateway6\":\"\",\"driver\":\"\"}]}\n");
}

TEST(Say, CutMessagesEndOnAWholeCharacter) {
    struct c {
        size_t size;
        const char *text, *want;
    };
    // 「 and 」 are three bytes each; bytes that are no UTF-8 are kept.
    const std::vector<c> cases = {
        {18, "找不到「ab」", "找不到「ab」"}, {17, "找不到「ab」", "找不到「ab"},
        {15, "找不到「ab」", "找不到「ab"},   {14, "找不到「ab」", "找不到「a"},
        {13, "找不到「ab」", "找不到「"},     {12, "找不到「ab」", "找不到"},
        {4, "ab\xf0\x9f\x98\x80", "ab"},      {5, "abc\xff\xfe", "abc\xff"},
    };
    for (const auto &k : cases) {
        // Filled with a letter so that a missing terminator is not hidden by zeroes already in the
        // buffer.
        std::vector<char> msg(k.size, 'z');
        say(msg, "%s", k.text);
        EXPECT_STREQ(msg.data(), k.want) << k.size;
    }
}

TEST(Report, JstrEscapes) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    jstr(f, std::string_view("a\"b\\c\x01\x1f\n網路", 14));
    // The view's length decides where the text ends, so a NUL inside it is written as an escape
    // and does not end the string.
    jstr(f, std::string_view("\0", 1));
    fclose(f);
    EXPECT_EQ(std::string(buf, size), "\"a\\\"b\\\\c\\u0001\\u001f\\u000a網路\"\"\\u0000\"");
    free(buf);
}

} // namespace
