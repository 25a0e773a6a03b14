// Unit tests of the login operations over fixture files and descriptors.
#include "login.h"
#include "session.h"
#include "testsupport.h"

#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using getty::user_entry;

// Hashes of "secret", made with `openssl passwd -6 -salt unittestsalt` and
// `mkpasswd -m yescrypt`.
constexpr char sha512_secret[] =
    "$6$unittestsalt$Exz/VHxuZjJcZaAtAngIF9Q.rmwAWRBbc3qBqXimZAVJ3WTON4"
    "ujIgWw0Tqcddrhb05x5lqWbYQ8WzqJpT6eY1";
// This is the same password as above under a second scheme. The password table tries both, and the
// dummy-setting table puts both into one shadow file to show that file order decides, not the kind
// of hash.
constexpr char yescrypt_secret[] =
    "$y$j9T$unittestsaltxxxx$Bdg4ARg3Ro0lL45G1IDLdiPMVyVQ0VA8G6TvtZrZ.j2";

// Login files written into a temporary directory.
struct Files {
    // Must stay the first member: members are initialised in declaration order, and the path
    // strings below call dir.file().
    ts::TempDir dir;
    std::string passwd = dir.file("passwd"), shadow = dir.file("shadow"), group = dir.file("group"),
                locale = dir.file("locale.conf");
    // The paths come from c_str() of this object's strings, so the Files object has to outlive the
    // use of the result. No file is created here; a test that leaves one unwritten is testing the
    // missing-file case.
    getty::etc_paths paths() const {
        getty::etc_paths p;
        p.passwd = passwd.c_str();
        p.shadow = shadow.c_str();
        p.group = group.c_str();
        p.locale_conf = locale.c_str();
        return p;
    }
};

// ---- command line --------------------------------------------------------

struct CommandLineCase {
    std::vector<std::string_view> args;
    // When this is false the remaining fields are not compared, so rejected rows leave them at
    // their defaults.
    bool ok;
    // These defaults are what the parser must report when nothing is given, so a row spells out a
    // field only where it differs or where a later one has to be reached.
    std::string tty = "console", issue = "/etc/issue";
    std::optional<std::string> shell, autologin, term;
};

// The first operand is the tty, the second the terminal type, and further ones are ignored. Option
// values may be joined or separate ("-aroot", "-a root"), and "-" by itself is an operand. Options
// end at "--" or at the first operand, which is why "tty1 -a" yields the terminal type "-a"
// instead of an error. An unknown option, or one without its value, refuses the whole command
// line.
TEST(GettyCommandLine, Table) {
    const std::vector<CommandLineCase> cases = {
        {{"g"}, true},
        {{"g", "tty1"}, true, "tty1"},
        {{"g", "ttyS0", "vt220", "extra", "more"}, true, "ttyS0", "/etc/issue", {}, {}, "vt220"},
        {{"g", "-a", "root", "tty1"}, true, "tty1", "/etc/issue", {}, "root"},
        {{"g", "-aroot", "-i/x", "-l", "/bin/sh", "-"}, true, "-", "/x", "/bin/sh", "root"},
        {{"g", "--", "-a"}, true, "-a"},
        {{"g", "-"}, true, "-"},
        {{"g", "-x", "tty1"}, false},
        {{"g", "tty1", "-a"}, true, "tty1", "/etc/issue", {}, {}, "-a"},
        {{"g", "-a"}, false},
        {{"g", "-i"}, false},
        {{"g", "-l"}, false},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (auto a : c.args)
            joined += std::string(a) + " ";
        // Shows the joined arguments with a failure inside this iteration, since the expectations
        // below do not name the row themselves.
        SCOPED_TRACE(joined);
        auto s = getty::parse_command_line(c.args);
        ASSERT_EQ(s.has_value(), c.ok);
        // A refused command line has no settings to look at; the assertion above has already
        // confirmed that the refusal was expected.
        if (!s)
            continue;
        EXPECT_EQ(s->tty, c.tty);
        EXPECT_EQ(s->issue, c.issue);
        EXPECT_EQ(s->fallback_shell, c.shell);
        EXPECT_EQ(s->autologin, c.autologin);
        EXPECT_EQ(s->term, c.term);
    }
}

// Just a leading "/dev/" is stripped, so "/tmp/tty9" keeps its directory and does not count as a
// virtual console. The type "linux" needs "tty" followed by a number; "tty" alone and "ttyS0" get
// "vt100".
TEST(GettyTerminal, NamesAndTypes) {
    struct Case {
        std::string_view tty, short_name, type;
    } cases[] = {
        {"tty1", "tty1", "linux"},
        {"/dev/tty2", "tty2", "linux"},
        {"ttyS0", "ttyS0", "vt100"},
        {"/dev/pts/3", "pts/3", "vt100"},
        {"tty", "tty", "vt100"},
        {"console", "console", "vt100"},
        {"/tmp/tty9", "/tmp/tty9", "vt100"},
        {"tty63", "tty63", "linux"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(getty::short_tty_name(c.tty), c.short_name) << c.tty;
        // The type is derived from the short name, so "/dev/tty2" is first reduced to "tty2" and
        // then gives "linux".
        EXPECT_EQ(getty::default_term_type(getty::short_tty_name(c.tty)), c.type) << c.tty;
    }
    EXPECT_EQ(getty::device_path("tty1"), "/dev/tty1");
    EXPECT_EQ(getty::device_path("/dev/pts/3"), "/dev/pts/3");
}

// ---- fields and numbers ----------------------------------------------------

TEST(GettySplitFields, Table) {
    // A line ends at its newline, and text after that is not split. An empty line is still one
    // empty field, and a trailing colon adds another empty one. When the limit is reached the last
    // field keeps its colons: with a maximum of 3, "a:b:c:d:e" ends in "c:d:e".
    struct Case {
        std::string line;
        std::size_t max;
        std::vector<std::string> fields;
    } cases[] = {
        {"a:b:c\n", 8, {"a", "b", "c"}},
        {"", 8, {""}},
        {"\n", 8, {""}},
        {"a::\n", 8, {"a", "", ""}},
        {"a:b:c:d:e", 3, {"a", "b", "c:d:e"}},
        {"one\nx:y", 8, {"one"}},
        {"g:x:10:a,b", 4, {"g", "x", "10", "a,b"}},
    };
    // The loop variable is a non-const reference because split_fields takes the line as writable
    // characters.
    for (auto &c : cases) {
        // The size of this vector is what tells split_fields the largest number of fields it may
        // produce.
        std::vector<char *> f(c.max);
        std::size_t n = getty::split_fields(c.line.data(), f);
        // This must stop the test on a mismatch, because the loop below indexes c.fields up to n.
        ASSERT_EQ(n, c.fields.size()) << c.line;
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_EQ(f[i], c.fields[i]);
    }
}

// The whole text has to be a number within the signed 32-bit range: leading spaces, trailing
// letters and a sign without digits are refused. Both limits themselves are accepted, and one
// above the upper limit is not.
TEST(GettyParseId, Table) {
    struct Case {
        const char *text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"0", 0},
        {"4242", 4242},
        {"+7", 7},
        {"-1", -1},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1x", std::nullopt},
        {" 1", std::nullopt},
        {"x", std::nullopt},
        // Out of range is refused, not wrapped: 2^32 must not become root.
        {"2147483648", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(getty::parse_id(c.text), c.value) << c.text;
    // With sign::refused even a harmless "+" makes the text invalid, although the default mode
    // reads "+7" as 7. The group table relies on the same strictness for "+15".
    EXPECT_EQ(getty::parse_id("12", getty::sign::refused), 12);
    EXPECT_EQ(getty::parse_id("+12", getty::sign::refused), std::nullopt);
    EXPECT_EQ(getty::parse_id("-12", getty::sign::refused), std::nullopt);
}

// ---- lookup_user -----------------------------------------------------------

TEST(GettyLookupUser, FillsTheEntryFromPasswdAndShadow) {
    Files f;
    ts::write_file(f.passwd, "root:x:0:0:root:/root:/bin/sh\n"
                             "alice:x:4242:4343:Alice:/home/alice:/bin/kavrin-sh\n"
                             "bob:$6$s$h:1001:1002::/home/bob:\n"
                             "nopw::1003:1003:::\n");
    // Only alice needs her hash from here. The bob and nopw entries hold something other than "x"
    // in passwd, so they work without a shadow line.
    ts::write_file(f.shadow, "root:!:19000::::::\n"
                             "alice:$6$salt$hash:19000:0:99999:7:::\n");
    user_entry e;
    ASSERT_TRUE(getty::lookup_user("alice", e, f.paths()));
    EXPECT_STREQ(e.name, "alice");
    EXPECT_STREQ(e.hash, "$6$salt$hash");
    EXPECT_STREQ(e.home, "/home/alice");
    EXPECT_STREQ(e.shell, "/bin/kavrin-sh");
    EXPECT_EQ(e.uid, 4242);
    EXPECT_EQ(e.gid, 4343);

    // A hash other than "x" is taken from passwd as it stands.
    ASSERT_TRUE(getty::lookup_user("bob", e, f.paths()));
    EXPECT_STREQ(e.hash, "$6$s$h");
    EXPECT_STREQ(e.shell, "");

    ASSERT_TRUE(getty::lookup_user("nopw", e, f.paths()));
    EXPECT_STREQ(e.hash, "");
    EXPECT_STREQ(e.home, "");

    EXPECT_FALSE(getty::lookup_user("nobody", e, f.paths()));
    // A prefix of an existing name must not match, so the comparison has to cover the full field.
    EXPECT_FALSE(getty::lookup_user("alic", e, f.paths()));
    EXPECT_FALSE(getty::lookup_user("", e, f.paths()));
}

// When passwd says "x" but shadow offers no hash, the entry gets "!", which no password matches.
// That differs from an empty shadow field, which is passed on as an empty hash. The lookup itself
// succeeds in both cases.
TEST(GettyLookupUser, HashFromShadowCases) {
    struct Case {
        std::string shadow; // "<missing>": there is no shadow file
        std::string hash;
    } cases[] = {
        {"alice:$6$a$b:1::\n", "$6$a$b"},
        {"alice::1::\n", ""},                     // empty field: no password
        {"alice\n", "!"},                         // fewer than 2 fields
        {"bob:$6$x$y\n", "!"},                    // no line for the user
        {"alice:first\nalice:second\n", "first"}, // the first line wins
        {"alice:!$6$a$b\n", "!$6$a$b"},           // locked, kept as it is
        {"<missing>", "!"},
    };
    for (const auto &c : cases) {
        Files f;
        ts::write_file(f.passwd, "alice:x:4242:4242::/home/alice:/bin/sh\n");
        // Skipping the write leaves the path without a file, which is the missing-shadow case.
        if (c.shadow != "<missing>")
            ts::write_file(f.shadow, c.shadow);
        user_entry e;
        ASSERT_TRUE(getty::lookup_user("alice", e, f.paths())) << c.shadow;
        EXPECT_STREQ(e.hash, c.hash.c_str()) << c.shadow;
    }
}

// A malformed line does not end the search, even when its name matches: the first four lines are
// passed over and the fifth is used. Its ids show that signs are accepted in passwd, with "-5" and
// "+6" read as -5 and 6.
TEST(GettyLookupUser, BadLinesAreSkipped) {
    Files f;
    ts::write_file(f.passwd, "alice:x:4242\n"                     // too few fields
                             "alice:x:abc:4242::/h:/bin/sh\n"     // non-numeric uid
                             "alice:x:4242::::\n"                 // empty gid
                             "alice:x:4294967296:0::/h:/bin/sh\n" // uid out of range
                             "alice:pw:-5:+6::/home/alice:/bin/sh:extra:more\n");
    user_entry e;
    ASSERT_TRUE(getty::lookup_user("alice", e, f.paths()));
    EXPECT_EQ(e.uid, -5);
    EXPECT_EQ(e.gid, 6);
    // The eighth field takes the rest, so the shell stays whole.
    EXPECT_STREQ(e.shell, "/bin/sh");
    EXPECT_STREQ(e.hash, "pw");
}

TEST(GettyLookupUser, MissingPasswdKnowsNoOne) {
    Files f;
    user_entry e;
    // A value left over from earlier use, so that the check for 0 below proves the lookup cleared
    // it.
    e.uid = 7;
    EXPECT_FALSE(getty::lookup_user("root", e, f.paths()));
    // The entry is cleared whatever the outcome.
    EXPECT_EQ(e.uid, 0);
    EXPECT_STREQ(e.name, "");
}

// Cutting happens per field after the line is split. An overlong hash or home therefore does not
// shift the fields behind it, and the shell still arrives whole.
TEST(GettyLookupUser, LongFieldsAreCutToTheirSize) {
    Files f;
    std::string home = "/" + std::string(400, 'h');
    ts::write_file(f.passwd, "alice:" + std::string(300, 'p') + ":1:1::" + home + ":/bin/sh\n");
    user_entry e;
    ASSERT_TRUE(getty::lookup_user("alice", e, f.paths()));
    EXPECT_EQ(std::strlen(e.hash), getty::hash_size - 1);
    EXPECT_EQ(std::string(e.home), home.substr(0, getty::home_size - 1));
    EXPECT_STREQ(e.shell, "/bin/sh");
}

// The tail of an overlong line is text inside another account's entry; it
// must never be taken for an account, or whoever can make a long field could
// define a password-less root account.
TEST(GettyLookupUser, TailOfAnOverlongLineIsNoAccount) {
    Files f;
    // "mallory:x:4000:4000:" is 20 characters, so with this padding the first piece is filled to
    // its passwd_piece_size - 1 characters. The next piece then starts exactly at
    // "evil::0:0::/:/bin/sh", which on its own would look like a valid entry with uid 0 and no
    // password.
    std::string pad(getty::passwd_piece_size - 1 - 20, 'g');
    std::string line = "mallory:x:4000:4000:" + pad + "evil::0:0::/:/bin/sh\n";
    ts::write_file(f.passwd, line + "carol:x:4001:4001::/home/carol:/bin/sh\n" +
                                 "dave:x:4002:4002::/home/dave:/bin/sh\n");
    // The "evil:" line gives that name an empty hash here too, so the lookup below can fail only
    // because passwd has no such account. The 2000 characters for dave do the overlong test on the
    // shadow side.
    ts::write_file(f.shadow, "dave:" + std::string(2000, 'z') + "\nevil:\ncarol::\n");
    user_entry e;
    EXPECT_FALSE(getty::lookup_user("evil", e, f.paths()));
    // Lines after an overlong one are read normally.
    ASSERT_TRUE(getty::lookup_user("carol", e, f.paths()));
    EXPECT_STREQ(e.hash, "");
    // An overlong shadow line gives its (cut) hash; its tail is no line.
    EXPECT_FALSE(getty::lookup_user("mallory", e, f.paths()));
    ASSERT_TRUE(getty::lookup_user("dave", e, f.paths()));
    EXPECT_EQ(std::string(e.hash), std::string(getty::hash_size - 1, 'z'));
}

TEST(GettyLookupUser, LineThatExactlyFillsAPieceIsWhole) {
    Files f;
    std::string head = "alice:x:4242:4242::/home/alice:";
    // One slash plus this filler brings the line to passwd_piece_size - 1 characters, the most a
    // piece holds beside its terminator. The newline is then left for the next read, and must be
    // treated neither as a line of its own nor as the start of bob's entry.
    std::string full = head + "/" + std::string(getty::passwd_piece_size - 2 - head.size(), 's');
    ASSERT_EQ(full.size(), getty::passwd_piece_size - 1);
    ts::write_file(f.passwd, full + "\nbob::5:5::/:/bin/sh\n");
    user_entry e;
    ASSERT_TRUE(getty::lookup_user("alice", e, f.paths()));
    EXPECT_TRUE(getty::lookup_user("bob", e, f.paths()));
}

// ---- password check --------------------------------------------------------

bool check(const user_entry *e, std::string_view typed) {
    char buf[getty::password_size];
    // Filling with a non-zero byte makes the area behind the typed text visible: if just the text
    // were wiped, the remaining Q bytes would be reported.
    std::memset(buf, 'Q', sizeof buf);
    std::memcpy(buf, typed.data(), typed.size());
    buf[typed.size()] = '\0';
    bool ok = getty::check_password(e, std::span<char, getty::password_size>(buf));
    // The whole buffer is wiped, not just the typed text.
    for (char c : buf)
        if (c != '\0')
            ADD_FAILURE() << "password buffer not wiped";
    return ok;
}

// Builds an entry directly, without files. The hash is copied without a terminator and relies on
// the entry being value-initialised, so it must be shorter than hash_size.
user_entry with_hash(std::string_view hash) {
    user_entry e{};
    std::memcpy(e.hash, hash.data(), hash.size());
    e.uid = 4242;
    return e;
}

// A prefix such as "!" or "*" disables an otherwise correct hash, and an empty password must not
// match a bare marker. The 60-character row keeps the 16 characters of scheme and salt plus 44 of
// the hash, so the setting stays usable while the stored text is incomplete.
TEST(GettyCheckPassword, Table) {
    struct Case {
        std::string hash;
        std::string typed;
        bool ok;
    } cases[] = {
        {sha512_secret, "secret", true},
        {sha512_secret, "secreT", false},
        {sha512_secret, "", false},
        {sha512_secret, "secret2", false},
        {yescrypt_secret, "secret", true},
        {yescrypt_secret, "wrong", false},
        {std::string("!") + sha512_secret, "secret", false},
        {std::string("*") + sha512_secret, "secret", false},
        {"!", "", false},
        {"*", "", false},
        {"!!", "", false},
        // The dummy setting itself never logs anyone in.
        {getty::dummy_setting, "", false},
        // A stored hash that differs only in length or in its tail.
        {std::string(sha512_secret).substr(0, 60), "secret", false},
        {std::string(sha512_secret) + "x", "secret", false},
        {"garbage", "garbage", false},
    };
    for (const auto &c : cases) {
        user_entry e = with_hash(c.hash);
        EXPECT_EQ(check(&e, c.typed), c.ok) << c.hash << " / " << c.typed;
    }
    // An unknown name is refused whatever is typed.
    EXPECT_FALSE(check(nullptr, "secret"));
    EXPECT_FALSE(check(nullptr, ""));
}

// The layout adds up to 15: three characters of "$6$", eleven lower-case letters and the closing
// "$". The size is asserted first so that the substring below covers exactly the letters at
// positions 3 to 13.
TEST(GettyCheckPassword, DummySettingIsAFixedSha512Setting) {
    std::string_view s = getty::dummy_setting;
    ASSERT_EQ(s.size(), 15u);
    EXPECT_TRUE(s.starts_with("$6$"));
    EXPECT_TRUE(s.ends_with("$"));
    for (char c : s.substr(3, 11))
        EXPECT_TRUE(c >= 'a' && c <= 'z') << s;
}

// An expired account is refused even with the right password.
TEST(GettyCheckPassword, ExpiredAccountIsRefused) {
    user_entry e = with_hash(sha512_secret);
    // This flag is the one difference from the first row of the password table, which succeeds, so
    // the refusal must come from it.
    e.expired = true;
    EXPECT_FALSE(check(&e, "secret"));
}

// The shadow file's eighth field, in days since 1970, with the reserved
// ninth field after it; day 20000 is "today".
TEST(GettyShadowExpiry, Table) {
    struct Case {
        std::string_view field;
        bool expired;
    } cases[] = {
        {"", false},     {":", false},     {"0", false},
        {"0:", false},   {"19999", true},  {"19999:", true},
        {"20000", true}, {"20001", false}, {"99999:junk", false},
        {"1", true},     {"-1", true},     {"abc", true},
        {"2000a", true}, {" 20001", true}, {std::string_view("9999999999999999999"), true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(getty::shadow_expired(c.field, 20000), c.expired) << '"' << c.field << '"';
}

TEST(GettyLookupUser, ShadowExpiryDate) {
    Files f;
    // Entry e carries "9" as its passwd hash. Its shadow line, with a date of day 1, would mark it
    // expired if it were consulted.
    ts::write_file(f.passwd, "a:x:1:1::/:/bin/sh\nb:x:2:2::/:/bin/sh\nc:x:3:3::/:/bin/sh\n"
                             "d:x:4:4::/:/bin/sh\ne:9:5:5::/:/bin/sh\n");
    // a expired yesterday, b expires tomorrow, c has no date, d's line is
    // too short to hold one; e's hash is in passwd, which has no dates.
    ts::write_file(f.shadow, std::string("a:") + sha512_secret + ":19000:0:99999:7::19999:\n" +
                                 "b:" + sha512_secret + ":19000:0:99999:7::20001:\n" +
                                 "c:" + sha512_secret + ":19000:0:99999:7:::\nd:" + sha512_secret +
                                 "\ne:x:19000:0:99999:7::1:\n");
    for (const auto &[name, expired] :
         {std::pair{"a", true}, std::pair{"b", false}, std::pair{"c", false}, std::pair{"d", false},
          std::pair{"e", false}}) {
        user_entry e;
        // The day is passed in, so the result does not depend on the clock of the machine running
        // the test.
        ASSERT_TRUE(getty::lookup_user(name, e, f.paths(), 20000)) << name;
        EXPECT_EQ(e.expired, expired) << name;
    }
}

// The dummy setting takes the first hash in the shadow file that crypt can
// work with; locked, empty and broken ones do not count.
TEST(GettyDummySetting, FirstRealHashOfTheShadowFile) {
    Files f;
    struct Case {
        std::string label, shadow, want;
    } cases[] = {
        {"yescrypt after locked ones",
         std::string("root:*:1::::::\nlp:!:1::::::\nold:!") + sha512_secret +
             ":1::::::\nnone::1::::::\nx:x:1::::::\nu:" + yescrypt_secret +
             ":1::::::\nv:" + sha512_secret + ":1::::::\n",
         yescrypt_secret},
        {"sha-512 first", std::string("v:") + sha512_secret + "\nu:" + yescrypt_secret + "\n",
         sha512_secret},
        // `openssl passwd -crypt -salt ab secret`
        {"traditional", "bad:garbage\nd:abJnggxhB/yWI\n", "abJnggxhB/yWI"},
        {"no real hash", "root:*:1::::::\nlp:!:1::::::\nbad:garbage:1::::::\n",
         getty::dummy_setting},
        {"empty file", "", getty::dummy_setting},
    };
    for (const auto &c : cases) {
        // The same path is written again for each row, so a row sees its own contents and nothing
        // of the previous one.
        ts::write_file(f.shadow, c.shadow);
        EXPECT_EQ(getty::dummy_setting_for(f.shadow.c_str()), c.want) << c.label;
    }
    EXPECT_EQ(getty::dummy_setting_for(f.dir.file("missing").c_str()), getty::dummy_setting);
    // A name without a usable hash is refused whatever setting is used.
    char typed[getty::password_size] = "secret";
    // The typed text is the very password behind this setting, so computing the hash would give a
    // match. The null entry must still be refused.
    EXPECT_FALSE(getty::check_password(nullptr, typed, yescrypt_secret));
}

// The length has to count as well as the characters. "aaa" against "a" would slip past a
// comparison that reuses or stops at the end of the shorter string, and the empty rows cover both
// directions of that.
TEST(GettyHashesDiffer, Table) {
    struct Case {
        const char *result, *stored;
        bool differ;
    } cases[] = {
        {"abc", "abc", false}, {"abc", "abd", true}, {"abc", "ab", true}, {"ab", "abc", true},
        {"", "", false},       {"aaa", "a", true},   {"x", "", true},     {"", "x", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(getty::hashes_differ(c.result, c.stored), c.differ)
            << c.result << " vs " << c.stored;
}

// ---- groups, LANG, shell ---------------------------------------------------

TEST(GettyCollectGroups, Table) {
    struct Case {
        std::string group;
        std::vector<gid_t> ids;
    } cases[] = {
        {"wheel:x:10:root,alice\naudio:x:29:alice\n", {4242, 10, 29}},
        {"users:x:100:alicex,xalice,ali\n", {4242}},
        {"own:x:4242:alice\n", {4242}}, // the primary group is not repeated
        {"bad:x:abc:alice\nshort:x:11\nempty:x::alice\nsigned:x:+15:alice\n", {4242}},
        {"dup:x:12:alice\ndup:x:12:alice\n", {4242, 12, 12}},
        {"rest:x:13:bob,alice:extra\n", {4242}}, // the 4th field takes the rest
        {"alice:x:14:\n", {4242}},               // a group named like her is not hers
    };
    for (const auto &c : cases) {
        Files f;
        ts::write_file(f.group, c.group);
        auto g = getty::collect_groups("alice", 4242, f.paths());
        // Only the first count elements are meaningful, so the comparison is limited to them.
        EXPECT_EQ(std::vector<gid_t>(g.ids.begin(), g.ids.begin() + g.count), c.ids) << c.group;
    }
    Files missing;
    // Without a group file the user still has the primary group.
    EXPECT_EQ(getty::collect_groups("alice", 7, missing.paths()).count, 1u);
}

TEST(GettyCollectGroups, StopsAtSixtyFourIds) {
    Files f;
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "g" + std::to_string(i) + ":x:" + std::to_string(5000 + i) + ":alice\n";
    ts::write_file(f.group, text);
    auto g = getty::collect_groups("alice", 4242, f.paths());
    ASSERT_EQ(g.count, getty::max_groups);
    EXPECT_EQ(g.ids[0], 4242u);
    // The primary id takes slot 0, so group number i lands in slot i + 1. The last slot, 63,
    // therefore holds 5000 + 62, and the remaining groups are dropped.
    EXPECT_EQ(g.ids[63], 5062u);
}

// A member list cut by the piece size must not let a cut name match: the
// "alice" at the cut would otherwise read as "ali".
TEST(GettyCollectGroups, OverlongLinesGiveNoGroupsToCutNames) {
    Files f;
    std::string head = "big:x:20:";
    std::string members;
    while (head.size() + members.size() < getty::group_piece_size - 4)
        members += "m,";
    // The loop produced at least this many characters, so the resize can only shorten. Head and
    // members together now take group_piece_size - 4 characters, which leaves room for just "ali"
    // out of "alice" before the piece is full.
    members.resize(getty::group_piece_size - 1 - head.size() - 3);
    // The rest of this line, "ce,tail:x:21:ali", has the shape of a group entry of its own, and 21
    // must not appear in the result. The "ok" line shows that reading resumes at the next real
    // line.
    std::string line = head + members + "alice,tail:x:21:ali\n";
    ts::write_file(f.group, line + "ok:x:22:ali\n");
    auto g = getty::collect_groups("ali", 1, f.paths());
    EXPECT_EQ(std::vector<gid_t>(g.ids.begin(), g.ids.begin() + g.count),
              (std::vector<gid_t>{1, 22}));
}

// The last LANG line wins, even when its value is empty. The name must start the line and be
// followed directly by "=", so " LANG=" and "LANGUAGE=" do not count. Quotes are kept as part of
// the value, while a carriage return before the newline is removed. In the two long rows the text
// before "LANG=xx" is exactly locale_piece_size - 1 characters, so a new piece begins there.
TEST(GettyReadLang, Table) {
    struct Case {
        std::string text, lang;
    } cases[] = {
        {"LANG=zh_TW.UTF-8\n", "zh_TW.UTF-8"},
        {"LANG=C\nLANG=en_US.UTF-8\n", "en_US.UTF-8"},
        {"LANG=\"de_DE.UTF-8\"\n", "\"de_DE.UTF-8\""},
        {"LANG=fr_FR.UTF-8\r\n", "fr_FR.UTF-8"},
        {" LANG=x\nLC_ALL=y\nLANGUAGE=z\n", ""},
        {"LANG=a\nLANG=\n", ""},
        {"LANG=nl_NL", "nl_NL"},
        {"LANG=" + std::string(200, 'l') + "\n", std::string(getty::lang_size - 1, 'l')},
        // A long line's later part is no line of its own, whatever it holds.
        {"LANG=C\n#" + std::string(getty::locale_piece_size - 2, '#') + "LANG=xx\n", "C"},
        {"LANG=" + std::string(getty::locale_piece_size - 6, 'l') + "LANG=xx\n",
         std::string(getty::lang_size - 1, 'l')},
    };
    for (const auto &c : cases) {
        Files f;
        ts::write_file(f.locale, c.text);
        EXPECT_EQ(getty::read_lang(f.locale.c_str()), c.lang) << c.text;
    }
    Files missing;
    EXPECT_EQ(getty::read_lang(missing.locale.c_str()), "");
}

// The account's own shell comes first, then the configured fallback, then a kavrin-sh that the
// probe accepts, and /bin/sh last. The probe rejects everything in the /bin/dash and /bin/zsh
// checks, which shows that those two choices are taken without asking it.
TEST(GettyChooseShell, FallBacks) {
    user_entry e{};
    auto none = [](const char *) { return false; };
    auto only = [](const char *want) {
        return [want](const char *p) { return std::strcmp(p, want) == 0; };
    };
    EXPECT_EQ(getty::choose_shell(e, {}, none), "/bin/sh");
    EXPECT_EQ(getty::choose_shell(e, {}, only("/usr/bin/kavrin-sh")), "/usr/bin/kavrin-sh");
    EXPECT_EQ(getty::choose_shell(e, {}, only("/bin/kavrin-sh")), "/bin/kavrin-sh");
    EXPECT_EQ(getty::choose_shell(e, std::string("/bin/dash"), none), "/bin/dash");
    std::strcpy(e.shell, "/bin/zsh");
    EXPECT_EQ(getty::choose_shell(e, std::string("/bin/dash"), none), "/bin/zsh");
}

// The name is a dash, which by convention tells a shell that it is a login shell, followed by what
// comes after the last slash. A path ending in a slash leaves the dash alone. The result is cut at
// 255 characters: the dash plus 254 of the 300.
TEST(LoginArgv0, Table) {
    EXPECT_EQ(getty::login_argv0("/bin/kavrin-sh"), "-kavrin-sh");
    EXPECT_EQ(getty::login_argv0("/bin/sh"), "-sh");
    EXPECT_EQ(getty::login_argv0("sh"), "-sh");
    EXPECT_EQ(getty::login_argv0("/usr/bin/"), "-");
    EXPECT_EQ(getty::login_argv0("/x/" + std::string(300, 'n')), "-" + std::string(254, 'n'));
}

// ---- identity ----------------------------------------------------------

// Runs BODY in a forked child, which gives up root without touching this
// process; BODY returns "" or what went wrong.
std::string in_child(const std::function<std::string()> &body) {
    int p[2];
    if (pipe(p) != 0)
        return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string msg = body();
        (void)!write(p[1], msg.data(), msg.size());
        // Leaves without running exit handlers or flushing stdio buffers copied from the parent,
        // which could otherwise print pending test output twice.
        _exit(0);
    }
    // The parent has to close its own copy of the write end, or the read loop below would wait for
    // an end of file that does not come.
    close(p[1]);
    std::string msg;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        msg.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    int status = 0;
    // Collects the child so that it does not remain as a zombie; this comes after reading, so the
    // child is not left blocked on a full pipe.
    waitpid(pid, &status, 0);
    return msg;
}

TEST(GettySwitchIdentity, DropsRootForGood) {
    TS_REQUIRE_ROOT();
    std::string msg = in_child([] {
        user_entry e{};
        e.uid = 4242;
        e.gid = 4343;
        getty::group_list g;
        g.ids = {4343, 5000, 5001};
        g.count = 3;
        if (auto f = getty::switch_identity(e, g))
            return f->what + ": " + std::strerror(f->error);
        // All three ids are checked because a leftover saved id of 0 would let the process return
        // to root, even though its real and effective ids look right.
        uid_t r, eu, s;
        getresuid(&r, &eu, &s);
        gid_t gr, ge, gs;
        getresgid(&gr, &ge, &gs);
        gid_t groups[8];
        // If more than 8 groups were left, getgroups would fail with -1, which the comparison with
        // 3 below also catches.
        int n = getgroups(8, groups);
        if (r != 4242 || eu != 4242 || s != 4242)
            return std::string("uids not all 4242");
        if (gr != 4343 || ge != 4343 || gs != 4343)
            return std::string("gids not all 4343");
        if (n != 3 || groups[0] != 4343 || groups[1] != 5000 || groups[2] != 5001)
            return std::string("wrong supplementary groups");
        return std::string();
    });
    EXPECT_EQ(msg, "");
}

// A process that already runs as the user but kept root as its saved user id
// changes nothing, and is still caught: the shell could become root again.
TEST(GettySwitchIdentity, SavedRootIsCaught) {
    TS_REQUIRE_ROOT();
    std::string msg = in_child([] {
        // The group ids are set first, while the process still has the right to do so. The last
        // argument leaves 0 as the saved user id.
        if (setresgid(4242, 4242, 4242) != 0 || setresuid(4242, 4242, 0) != 0)
            return std::string("setup failed");
        user_entry e{};
        e.uid = 4242;
        e.gid = 4242;
        getty::group_list g;
        g.count = 1;
        g.ids[0] = 4242;
        auto f = getty::switch_identity(e, g);
        if (!f)
            return std::string("not caught");
        return f->what + ": " + std::strerror(f->error);
    });
    EXPECT_EQ(msg, "privileges were not dropped: Operation not permitted");
}

TEST(GettySwitchIdentity, FailureToSwitchIsReported) {
    TS_REQUIRE_ROOT();
    std::string msg = in_child([] {
        // The order matters: groups and group ids need privileges that are gone once all three
        // user ids are 4242. From then on the switch to 4243 is refused by the kernel, giving the
        // error text expected below.
        if (setgroups(0, nullptr) != 0 || setresgid(4242, 4242, 4242) != 0 ||
            setresuid(4242, 4242, 4242) != 0)
            return std::string("setup failed");
        user_entry e{};
        e.uid = 4243;
        e.gid = 4243;
        getty::group_list g;
        g.count = 1;
        g.ids[0] = 4243;
        auto f = getty::switch_identity(e, g);
        return f ? f->what + ": " + std::strerror(f->error) : std::string("switched");
    });
    EXPECT_EQ(msg, "cannot switch user: Operation not permitted");
}

// ---- issue file ------------------------------------------------------------

std::string expand(std::string_view text) {
    utsname id{};
    std::strcpy(id.sysname, "Linux");
    std::strcpy(id.nodename, "box");
    std::strcpy(id.release, "6.1.0");
    std::strcpy(id.machine, "x86_64");
    // An empty memory stream is not allowed; an empty file will do.
    std::FILE *in = text.empty() ? std::fopen("/dev/null", "r")
                                 : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    char *buf = nullptr;
    std::size_t size = 0;
    // buf and size are set by the stream and can be relied on only after a flush or close, so the
    // string is built after fclose(out). The buffer then belongs to the caller and is released
    // with free.
    std::FILE *out = open_memstream(&buf, &size);
    if (!in || !out)
        return "<no stream>";
    getty::expand_issue(in, out, id, "tty3");
    std::fclose(in);
    std::fclose(out);
    // Taking the size from the stream keeps embedded zero bytes, which the binary row depends on.
    std::string s(buf, size);
    std::free(buf);
    return s;
}

// An unknown escape loses its backslash and keeps the letter, and a lone backslash at the end of
// the text disappears. The binary row passes explicit lengths, since a string built from the bare
// literal would stop at the zero byte.
TEST(GettyExpandIssue, Table) {
    struct Case {
        std::string text, out;
    } cases[] = {
        {"Welcome \\s \\r on \\n (\\l, \\m)\n", "Welcome Linux 6.1.0 on box (tty3, x86_64)\n"},
        {"a\\xb", "axb"},
        {"\\\\", "\\"},
        {"end\\", "end"},
        {"\\", ""},
        {"\\L\\N", "LN"},
        {"", ""},
        {std::string("bin\0\xff\\\n", 7), std::string("bin\0\xff\n", 6)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(expand(c.text), c.out) << c.text;
}

// ---- read_tty_line ---------------------------------------------------------

struct LineRead {
    int result;
    std::string text;
    std::string rest; // what is left unread on the descriptor
};

// The whole input is written before anything reads it, so it must fit into the pipe's buffer.
// Closing the write end at once makes a read past the input report end of file instead of
// blocking.
LineRead read_line(std::string_view input, std::size_t size) {
    int p[2];
    if (pipe(p) != 0)
        return {-1, "pipe", ""};
    (void)!write(p[1], input.data(), input.size());
    close(p[1]);
    // The filler is not zero, so a missing terminator would show up as extra Z characters in the
    // text.
    std::vector<char> buf(size, 'Z');
    LineRead r;
    r.result = getty::read_tty_line(p[0], buf);
    r.text = buf.data();
    char rest[4096];
    // Picks up what read_tty_line left behind. This shows that it consumed nothing beyond its own
    // line, which matters when another program goes on reading from the same descriptor.
    ssize_t n = read(p[0], rest, sizeof rest);
    r.rest.assign(rest, n > 0 ? static_cast<std::size_t>(n) : 0);
    close(p[0]);
    return r;
}

// Either "\n" or "\r" ends a line. Result 1 means a line was read, even an empty one or one cut
// short by end of file; 0 means the input ended with nothing kept. Bytes below a space are
// dropped, so an escape sequence leaves its printable "[A", while 0x7f and above are kept. The
// literal is split after "\x01" because the following "b" would otherwise be read as a third hex
// digit.
TEST(GettyReadTtyLine, Table) {
    struct Case {
        std::string input;
        std::size_t size;
        int result;
        std::string text, rest;
    } cases[] = {
        {"alice\nnext", 64, 1, "alice", "next"},
        {"alice\rnext", 64, 1, "alice", "next"},
        {"\n", 64, 1, "", ""},
        {"", 64, 0, "", ""},
        {"partial", 64, 1, "partial", ""},
        {"\x01\x1b\x1f", 64, 0, "", ""},
        {"a\x01"
         "b\x1b[A\x7f\x80\xff\n",
         64, 1, "ab[A\x7f\x80\xff", ""},
        {std::string("a\0b\n", 4), 64, 1, "ab", ""},
        // Beyond size - 1 the bytes are dropped up to the end of the line.
        {std::string(100, 'n') + "\nnext", 64, 1, std::string(63, 'n'), "next"},
        {std::string(300, 'p') + "\n", 256, 1, std::string(255, 'p'), ""},
    };
    for (const auto &c : cases) {
        auto r = read_line(c.input, c.size);
        EXPECT_EQ(r.result, c.result) << c.input;
        EXPECT_EQ(r.text, c.text) << c.input;
        EXPECT_EQ(r.rest, c.rest) << c.input;
    }
}

} // namespace
