// printf: formatted output with a format that is reused while arguments
// remain. Every conversion is formatted here from flags, width and
// precision that were checked first; user text never reaches the C
// library as a format, and widths or precisions of any size are padded by
// this code, chunk by chunk, instead of by the C library.
#include "builtins_io.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// A conversion may carry at most this many characters of flags, width and
// precision; the character after them is the conversion, whatever it is.
constexpr size_t max_spec_chars = 27;
constexpr std::string_view spec_chars = "-+ #0123456789.";

// Digits after the point (or significant digits) beyond which a double's
// exact decimal expansion has nothing but zeros: the smallest subnormal has
// 1074 digits after the point. Larger precisions are formatted at this one
// and the remaining zeros written here.
constexpr uint64_t exact_float_digits = 1100;

constexpr size_t pad_chunk = 8192;

enum class outcome { ok, write_failed, interrupted, bad_conversion };

struct conv_spec {
    bool left = false;  // "-"
    bool plus = false;  // "+"
    bool space = false; // " "
    bool alt = false;   // "#"
    bool zero = false;  // "0"
    uint64_t width = 0;
    bool has_precision = false;
    uint64_t precision = 0;
};

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Accumulates one decimal digit, staying at the maximum instead of
// wrapping: no stream could ever take that many bytes anyway.
uint64_t add_digit(uint64_t value, char digit) {
    auto d = static_cast<uint64_t>(digit - '0');
    if (value > (UINT64_MAX - d) / 10)
        return UINT64_MAX;
    return value * 10 + d;
}

// Reads flags, then width, then "." and precision. A run out of that order
// ("5-3", "1.2.3") is read leniently: flag characters count wherever they
// stand, "0" is a flag only before the width, and a later "." starts the
// precision again.
conv_spec parse_spec(std::string_view run) {
    conv_spec spec;
    bool in_precision = false;
    bool in_width = false;
    for (char c : run) {
        if (c >= '0' && c <= '9') {
            if (in_precision) {
                spec.precision = add_digit(spec.precision, c);
            } else if (c == '0' && !in_width) {
                spec.zero = true;
            } else {
                in_width = true;
                spec.width = add_digit(spec.width, c);
            }
            continue;
        }
        switch (c) {
        case '.':
            in_precision = true;
            spec.has_precision = true;
            spec.precision = 0;
            break;
        case '-':
            spec.left = true;
            break;
        case '+':
            spec.plus = true;
            break;
        case ' ':
            spec.space = true;
            break;
        default:
            spec.alt = true;
            break;
        }
    }
    return spec;
}

outcome put(std::string_view text) {
    if (text.empty())
        return outcome::ok;
    return fwrite(text.data(), 1, text.size(), stdout) == text.size() ? outcome::ok
                                                                      : outcome::write_failed;
}

// Writes count copies of c. A huge width can take very long, so the
// writing stops when the output fails or the user interrupts the shell.
outcome put_repeated(char c, uint64_t count) {
    if (count == 0)
        return outcome::ok;
    char chunk[pad_chunk];
    memset(chunk, c, static_cast<size_t>(std::min<uint64_t>(count, pad_chunk)));
    while (count > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(count, pad_chunk));
        if (fwrite(chunk, 1, n, stdout) != n)
            return outcome::write_failed;
        count -= n;
        if (count > 0 && shell_interrupted())
            return outcome::interrupted;
    }
    return outcome::ok;
}

// The pieces of one formatted field, written in this order: prefix,
// inner zeros, body, middle zeros, tail. Only one padding is ever used:
// spaces before, zeros after the prefix, or spaces after.
struct field {
    std::string_view prefix; // sign, "0x"
    uint64_t inner_zeros = 0;
    std::string_view body;
    uint64_t middle_zeros = 0; // precision zeros beyond what the C library formats
    std::string_view tail;     // exponent of a number in "e" form
};

outcome put_field(const conv_spec &spec, const field &f, bool zero_pad) {
    uint64_t length = f.prefix.size() + f.body.size() + f.tail.size();
    length = saturating_add(length, f.inner_zeros);
    length = saturating_add(length, f.middle_zeros);
    uint64_t pad = spec.width > length ? spec.width - length : 0;
    bool pad_before = !spec.left && !zero_pad;
    bool pad_zeros = !spec.left && zero_pad;
    outcome r = outcome::ok;
    if (pad_before)
        r = put_repeated(' ', pad);
    if (r == outcome::ok)
        r = put(f.prefix);
    if (r == outcome::ok && pad_zeros)
        r = put_repeated('0', pad);
    if (r == outcome::ok)
        r = put_repeated('0', f.inner_zeros);
    if (r == outcome::ok)
        r = put(f.body);
    if (r == outcome::ok)
        r = put_repeated('0', f.middle_zeros);
    if (r == outcome::ok)
        r = put(f.tail);
    if (r == outcome::ok && spec.left)
        r = put_repeated(' ', pad);
    return r;
}

outcome format_string(const conv_spec &spec, std::string_view text) {
    if (spec.has_precision && spec.precision < text.size())
        text = text.substr(0, static_cast<size_t>(spec.precision));
    field f;
    f.body = text;
    return put_field(spec, f, false);
}

long integer_argument(const char *arg) {
    if (!arg)
        return 0;
    if (arg[0] == '\'' || arg[0] == '"')
        return static_cast<unsigned char>(arg[1]);
    return strtol(arg, nullptr, 0);
}

outcome format_integer(const conv_spec &spec, char conv, const char *arg) {
    long value = integer_argument(arg);
    bool is_signed = conv == 'd' || conv == 'i';
    bool negative = is_signed && value < 0;
    auto magnitude = static_cast<unsigned long>(value);
    if (negative)
        magnitude = 0UL - magnitude;
    int base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;

    char digits[80];
    size_t ndigits = 0;
    if (!(spec.has_precision && spec.precision == 0 && magnitude == 0)) {
        auto res = std::to_chars(digits, digits + sizeof digits, magnitude, base);
        ndigits = static_cast<size_t>(res.ptr - digits);
        if (conv == 'X')
            for (size_t i = 0; i < ndigits; ++i)
                digits[i] = static_cast<char>(toupper(static_cast<unsigned char>(digits[i])));
    }

    field f;
    f.body = std::string_view(digits, ndigits);
    if (spec.has_precision && spec.precision > ndigits)
        f.inner_zeros = spec.precision - ndigits;
    // "#" makes an octal number begin with a zero.
    if (conv == 'o' && spec.alt && f.inner_zeros == 0 && (ndigits == 0 || digits[0] != '0'))
        f.inner_zeros = 1;
    if (negative)
        f.prefix = "-";
    else if (is_signed && spec.plus)
        f.prefix = "+";
    else if (is_signed && spec.space)
        f.prefix = " ";
    else if (conv == 'x' && spec.alt && magnitude != 0)
        f.prefix = "0x";
    else if (conv == 'X' && spec.alt && magnitude != 0)
        f.prefix = "0X";
    return put_field(spec, f, spec.zero && !spec.has_precision);
}

outcome format_float(const conv_spec &spec, char conv, const char *arg) {
    double value = arg ? strtod(arg, nullptr) : 0.0;
    uint64_t precision = spec.has_precision ? spec.precision : 6;
    uint64_t used_precision = std::min(precision, exact_float_digits);

    // The C library formats the number itself, from a format built here
    // out of the checked flags and a bounded precision.
    char c_format[16];
    size_t n = 0;
    c_format[n++] = '%';
    if (spec.plus)
        c_format[n++] = '+';
    if (spec.space)
        c_format[n++] = ' ';
    if (spec.alt)
        c_format[n++] = '#';
    c_format[n++] = '.';
    c_format[n++] = '*';
    c_format[n++] = conv;
    c_format[n] = '\0';
    int prec = static_cast<int>(used_precision);
    int size = snprintf(nullptr, 0, c_format, prec, value);
    if (size < 0)
        return outcome::write_failed;
    std::string text(static_cast<size_t>(size) + 1, '\0');
    snprintf(text.data(), text.size(), c_format, prec, value);
    text.resize(static_cast<size_t>(size));

    bool finite = std::isfinite(value);
    std::string_view body = text;
    field f;
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
        f.prefix = body.substr(0, 1);
        body.remove_prefix(1);
    }
    f.body = body;
    // Precision beyond the exact expansion adds only zeros: after the
    // digits for "f", before the exponent for "e", and for "g" only where
    // "#" keeps trailing zeros.
    uint64_t extra = precision - used_precision;
    bool is_g = conv == 'g' || conv == 'G';
    if (finite && extra > 0 && (!is_g || spec.alt)) {
        f.middle_zeros = extra;
        if (size_t exp = body.find_first_of("eE"); exp != std::string_view::npos) {
            f.body = body.substr(0, exp);
            f.tail = body.substr(exp);
        }
    }
    // Infinities and NaN are padded with spaces, as the C library does.
    return put_field(spec, f, spec.zero && finite);
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}
bool is_hex(char c) {
    return isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Handles the backslash at format[i]; returns the index after the
// sequence.
size_t format_escape(std::string_view format, size_t i) {
    if (i + 1 >= format.size()) {
        putchar('\\');
        return i + 1;
    }
    char c = format[i + 1];
    if (is_octal(c)) {
        unsigned value = 0;
        size_t j = i + 1;
        for (int n = 0; n < 3 && j < format.size() && is_octal(format[j]); ++n, ++j)
            value = value * 8 + static_cast<unsigned>(format[j] - '0');
        putchar(static_cast<unsigned char>(value & 0xff));
        return j;
    }
    size_t j = i + 2;
    if (c == 'x')
        for (int n = 0; n < 2 && j < format.size() && is_hex(format[j]); ++n)
            ++j;
    // A "\c" in the format writes nothing and the format goes on.
    bool stop = false;
    print_escaped(format.substr(i, j - i), stop);
    return j;
}

struct arg_cursor {
    char **argv;
    int argc;
    int next;
    bool used_any;

    const char *take() {
        if (next >= argc)
            return nullptr;
        used_any = true;
        return argv[next++];
    }
};

// One pass over the format.
outcome format_pass(std::string_view format, arg_cursor &args) {
    size_t i = 0;
    while (i < format.size()) {
        size_t special = format.find_first_of("\\%", i);
        if (special == std::string_view::npos)
            special = format.size();
        if (outcome r = put(format.substr(i, special - i)); r != outcome::ok)
            return r;
        i = special;
        if (i >= format.size())
            break;
        if (format[i] == '\\') {
            i = format_escape(format, i);
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            putchar('%');
            i += 2;
            continue;
        }
        size_t run_start = i + 1;
        size_t j = run_start;
        while (j < format.size() && j - run_start < max_spec_chars &&
               spec_chars.find(format[j]) != std::string_view::npos)
            ++j;
        // A format that ends inside a conversion ends the pass.
        if (j >= format.size())
            return outcome::ok;
        char conv = format[j];
        conv_spec spec = parse_spec(format.substr(run_start, j - run_start));
        i = j + 1;
        const char *arg = args.take();
        outcome r = outcome::ok;
        switch (conv) {
        case 's':
            r = format_string(spec, arg ? arg : "");
            break;
        case 'b': {
            bool stop = false;
            print_escaped(arg ? arg : "", stop);
            break;
        }
        case 'c':
            putchar(arg ? static_cast<unsigned char>(arg[0]) : 0);
            break;
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            r = format_integer(spec, conv, arg);
            break;
        case 'f':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            r = format_float(spec, conv, arg);
            break;
        default:
            shell_error("printf: %%%c: invalid format", conv);
            return outcome::bad_conversion;
        }
        if (r != outcome::ok)
            return r;
    }
    return outcome::ok;
}

} // namespace

int builtin_printf(int argc, char **argv) {
    if (argc < 2) {
        shell_error("printf: usage: printf format [arguments]");
        return 2;
    }
    io_start_output();
    std::string_view format = argv[1];
    arg_cursor args{argv, argc, 2, false};
    outcome r;
    do {
        args.used_any = false;
        r = format_pass(format, args);
    } while (r == outcome::ok && args.next < argc && args.used_any);
    int status = io_finish_output();
    if (r == outcome::interrupted)
        return 130;
    return r == outcome::ok ? status : 1;
}
