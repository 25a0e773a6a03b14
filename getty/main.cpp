// kavrin-getty: offers a login on one terminal and starts the user's shell.
#include "login.h"
#include "session.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace {

void pause_a_moment() {
    timespec left{getty::pause_seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The one way out after a fatal error. The pause keeps a parent that starts
// the program again from spinning on a terminal that cannot work.
[[noreturn]] void fail(const getty::fault &f) {
    std::fprintf(stderr, "kavrin-getty: %s: %s\n", f.what.c_str(), std::strerror(f.error));
    pause_a_moment();
    std::exit(1);
}

// The exit status once the session is over; in the session's own process
// only a failure comes back.
int end_of(const getty::session_end &end) {
    if (end.failure)
        fail(*end.failure);
    return end.status;
}

void show_banner(const std::string &issue, std::string_view short_name) {
    utsname id = getty::system_identification();
    if (std::FILE *in = std::fopen(issue.c_str(), "re")) {
        getty::expand_issue(in, stdout, id, short_name);
        std::fclose(in);
        return;
    }
    std::printf("\nKavrin OS %s (%.*s)\n\n", id.release, static_cast<int>(short_name.size()),
                short_name.data());
}

// The login dialogue: at most five counted attempts. Returns the exit status
// when it ends without a session.
int login_dialogue(const getty::settings &options, std::string_view term) {
    const getty::etc_paths paths;
    utsname id = getty::system_identification();
    const char *host = id.nodename[0] ? id.nodename : "kavrin";
    char password[getty::password_size];
    // Read once for every name alike, before any is typed, so that the
    // shadow file's reading costs the same whether the name exists or not.
    std::string dummy = getty::dummy_setting_for(paths.shadow);
    int attempts = 0;
    while (attempts < getty::max_attempts) {
        explicit_bzero(password, sizeof password);
        std::printf("%s login: ", host);
        char name[getty::login_name_size];
        if (!getty::read_tty_line(STDIN_FILENO, name))
            return 0;
        if (name[0] == '\0')
            continue;

        getty::user_entry entry;
        bool found = getty::lookup_user(name, entry, paths);
        // An expired account is asked for its password even when it has
        // none, and refused like a wrong one.
        if (!found || entry.hash[0] != '\0' || entry.expired) {
            // Known and unknown names are asked alike, so that the prompt
            // tells nothing about which names exist.
            std::fputs("Password: ", stdout);
            getty::set_echo(false);
            int got = getty::read_tty_line(STDIN_FILENO, password);
            getty::set_echo(true);
            std::fputs("\n", stdout);
            if (!got) {
                explicit_bzero(password, sizeof password);
                return 0;
            }
            if (!getty::check_password(found ? &entry : nullptr, password, dummy.c_str())) {
                pause_a_moment();
                std::fputs("Login incorrect\n\n", stdout);
                ++attempts;
                continue;
            }
        }

        if (entry.uid != 0 && access(paths.nologin, F_OK) == 0) {
            getty::cat_file(paths.nologin);
            std::fputs("\nSystem is not accepting logins right now.\n\n", stdout);
            pause_a_moment();
            ++attempts;
            continue;
        }
        // The dummy is another account's hash; the session has no use for it.
        explicit_bzero(dummy.data(), dummy.size());
        return end_of(getty::start_session(entry, term, options, paths));
    }
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    // The process holds typed passwords and the shadow file's hashes, which a
    // core dump would write to disk. It stays undumpable until the exec,
    // which gives the shell its own setting back.
    ::prctl(PR_SET_DUMPABLE, 0);
    std::vector<std::string_view> args(argv, argv + argc);
    auto parsed = getty::parse_command_line(args);
    if (!parsed) {
        std::fputs(getty::usage_text, stderr);
        return 2;
    }
    const getty::settings &options = *parsed;

    std::string tty = options.tty;
    if (tty == "-") {
        tty = "tty";
    } else if (auto f = getty::open_terminal(tty)) {
        fail(*f);
    }
    std::string short_name(getty::short_tty_name(tty));
    std::string term(options.term ? std::string_view(*options.term)
                                  : getty::default_term_type(short_name));

    std::setvbuf(stdout, nullptr, _IONBF, 0);
    getty::apply_fixed_modes(STDIN_FILENO);
    // Ctrl-C, Ctrl-\ and Ctrl-Z at a prompt do nothing.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    std::signal(SIGTSTP, SIG_IGN);

    if (options.autologin) {
        getty::user_entry entry;
        if (!getty::lookup_user(options.autologin->c_str(), entry))
            fail({*options.autologin, ENOENT});
        return end_of(getty::start_session(entry, term, options));
    }

    show_banner(options.issue, short_name);
    return login_dialogue(options, term);
}
