// The two-pass decoder of parsed text beyond ASCII.
#include "text_decode.h"

#include <algorithm>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Whether the n bytes at s are all ASCII, read a word at a time.
static inline bool all_ascii(const char *s, Py_ssize_t n) {
    uint64_t bits = 0;
    if (n <= WHOLE_IN_WORDS) {
        KeyWords w = key_words(s, static_cast<size_t>(n));
        bits = w.head | w.tail;
    } else {
        for (Py_ssize_t i = 0; i + 8 < n; i += 8) {
            uint64_t w;
            memcpy(&w, s + i, 8);
            bits |= w;
        }
        uint64_t last;
        memcpy(&last, s + n - 8, 8);
        bits |= last;
    }
    return (bits & 0x8080808080808080ull) == 0;
}

// Other text is decoded in two passes: one over whole words finds the
// number of characters and the widest one's kind, so that the str is made
// at its final size and kind, and one fills it. The general decoder guesses
// ASCII, then widens and shrinks its result as it goes, which cost most
// text with a few accented letters or symbols about twice as much.
constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;
constexpr uint64_t LOW_BITS = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t EACH_BYTE = 0x0101010101010101ull;

struct Utf8Shape {
    uint64_t continuations;  // bytes 10xxxxxx
    uint64_t wide;           // non-zero where a byte is 0xC4 or above: beyond Latin-1
    uint64_t astral;         // non-zero where a byte is 0xF0 or above: beyond the BMP
};

static inline void shape_word(Utf8Shape &shape, uint64_t w) {
    uint64_t high = w & HIGH_BITS;
    if (high == 0) return;
    // Bit 6 of each byte moves to bit 7: set in high and clear there is 10xxxxxx.
    shape.continuations += (((high & ~(w << 1)) >> 7) * EACH_BYTE) >> 56;
    // No carry leaves a byte: 0x7F + 0x3C is below 0x100.
    uint64_t low = w & LOW_BITS;
    shape.wide |= (low + 0x3C * EACH_BYTE) & high;
    shape.astral |= (low + 0x10 * EACH_BYTE) & high;
}

static inline Utf8Shape utf8_shape_words(const unsigned char *s, Py_ssize_t n) {
    Utf8Shape shape{0, 0, 0};
    if (n < 8) {
        for (Py_ssize_t i = 0; i < n; i++) {
            shape.continuations += (s[i] & 0xC0) == 0x80;
            shape.wide |= s[i] >= 0xC4;
            shape.astral |= s[i] >= 0xF0;
        }
        return shape;
    }
    Py_ssize_t i = 0;
    uint64_t w;
    for (; i + 8 <= n; i += 8) {
        memcpy(&w, s + i, 8);
        shape_word(shape, w);
    }
    if (i < n) {
        // The last word overlaps bytes already seen: those are masked off
        // (the first bytes are the low ones).
        memcpy(&w, s + n - 8, 8);
        shape_word(shape, w & (~0ull << (8 * (8 - (n - i)))));
    }
    return shape;
}

static inline Utf8Shape utf8_shape(const unsigned char *s, Py_ssize_t n) {
    Utf8Shape shape{0, 0, 0};
#ifdef __SSE2__
    if (n >= 16) {
        // Sixteen bytes a step: continuations (as signed bytes, below -64)
        // counted per byte lane, emptied before a lane can overflow; the
        // largest byte tells the widest character.
        const __m128i below = _mm_set1_epi8(-64);
        __m128i largest = _mm_setzero_si128();
        Py_ssize_t i = 0;
        while (n - i >= 16) {
            __m128i counts = _mm_setzero_si128();
            for (int k = 0; k < 255 && n - i >= 16; k++, i += 16) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
                counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(v, below));
                largest = _mm_max_epu8(largest, v);
            }
            __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
            shape.continuations +=
                static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
                static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
        }
        unsigned char top[16];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(top), largest);
        unsigned char most = *std::max_element(top, top + 16);
        shape.wide = most >= 0xC4;
        shape.astral = most >= 0xF0;
        // The last bytes, as the words below read them.
        if (i < n) {
            Utf8Shape rest = utf8_shape_words(s + i, n - i);
            shape.continuations += rest.continuations;
            shape.wide |= rest.wide;
            shape.astral |= rest.astral;
        }
        return shape;
    }
#endif
    return utf8_shape_words(s, n);
}

static inline bool continues(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Writes the 8 bytes at p as 8 units at o.
template <class Out>
static inline void widen8(Out *o, const unsigned char *p) {
    if constexpr (sizeof(Out) == 1) {
        memcpy(o, p, 8);
    } else {
#ifdef __SSE2__
        __m128i zero = _mm_setzero_si128();
        __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        __m128i units = _mm_unpacklo_epi8(bytes, zero);
        if constexpr (sizeof(Out) == 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), units);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_unpacklo_epi16(units, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 4), _mm_unpackhi_epi16(units, zero));
        }
#else
        for (int k = 0; k < 8; k++) o[k] = p[k];
#endif
    }
}

// Runs the body of a run on local copies of the positions (stores through
// out could alias the references) and of the characters seen; then the
// caller's move to where it stopped. True if it moved; false, with nothing
// moved, where the body turned down a character (above max).
template <class Out, class Body>
static inline bool run(const unsigned char *&s, Out *&out, Py_UCS4 &seen, Body body) {
    const unsigned char *p = s;
    Out *o = out;
    Py_UCS4 all = 0;
    if (!body(p, o, all)) return false;
    seen |= all;
    bool moved = p != s;
    s = p;
    out = o;
    return moved;
}

// Decodes the run of one- and two-byte characters at *s (none, where the
// next bytes are neither) into *out while it has room, and moves both past
// it; seen gathers the characters. Two ASCII bytes start a whole word of
// them (written whole: the units from the first other byte on are written
// over next); for a two-byte str, four two-byte characters are decoded as
// one word where they come, a lane of 16 bits each (lead byte low,
// continuation high). A lone space or accented letter costs one step.
template <class Out>
static inline bool narrow_run(const unsigned char *&s, const unsigned char *stop, Out *&out,
                              Out *end, Py_UCS4 &seen, Py_UCS4 max) {
    return run(s, out, seen, [&](const unsigned char *&p, Out *&o, Py_UCS4 &all) {
        uint64_t lanes = 0;
        while (stop - p >= 2 && o < end) {
            Py_UCS4 b = p[0];
            if (b < 0x80) {
                const unsigned char *before = p;
                if (p[1] < 0x80) {
                    while (stop - p >= 8 && end - o >= 8) {
                        uint64_t w;
                        memcpy(&w, p, 8);
                        uint64_t high = w & HIGH_BITS;
                        widen8(o, p);
                        if (high != 0) {
                            int ascii = __builtin_ctzll(high) >> 3;
                            o += ascii;
                            p += ascii;
                            break;
                        }
                        o += 8;
                        p += 8;
                    }
                }
                if (p == before) {
                    *o++ = static_cast<Out>(b);
                    p++;
                }
                continue;
            }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            if constexpr (sizeof(Out) == 2) {
                if (stop - p >= 8 && end - o >= 4) {
                    uint64_t w;
                    memcpy(&w, p, 8);
                    // Leads 110xxxxx of at least 0xC2 (bits 1 to 4 not all
                    // zero: adding 0x7FFF sets a lane's top bit, with no carry
                    // out of it), continuations 10xxxxxx.
                    if ((w & 0xC0E0C0E0C0E0C0E0ull) == 0x80C080C080C080C0ull &&
                        (((w & 0x001E001E001E001Eull) + 0x7FFF7FFF7FFF7FFFull) &
                         0x8000800080008000ull) == 0x8000800080008000ull) {
                        uint64_t c =
                            (w & 0x001F001F001F001Full) << 6 | (w >> 8 & 0x003F003F003F003Full);
                        lanes |= c;
                        memcpy(o, &c, 8);
                        o += 4;
                        p += 8;
                        continue;
                    }
                }
            }
#endif
            Py_UCS4 v = b | p[1] << 8;
            if ((v & 0xC0E0) != 0x80C0 || (v & 0x1E) == 0) break;
            Py_UCS4 c = (v & 0x1F) << 6 | (v >> 8 & 0x3F);
            if (c > max) return false;
            all |= c;
            *o++ = static_cast<Out>(c);
            p += 2;
        }
        lanes |= lanes >> 32;
        all |= static_cast<Py_UCS4>((lanes | lanes >> 16) & 0xFFFF);
        return true;
    });
}

// The same for three-byte characters: 1110xxxx and two continuations, not
// overlong and not a surrogate.
template <class Out>
static inline bool three_byte_run(const unsigned char *&s, const unsigned char *stop, Out *&out,
                                  Out *end, Py_UCS4 &seen, Py_UCS4 max) {
    return run(s, out, seen, [&](const unsigned char *&p, Out *&o, Py_UCS4 &all) {
        Py_ssize_t count = std::min<Py_ssize_t>((stop - p) / 3, end - o);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Two characters a word (six of its bytes), checked and decoded side by
        // side; the overlong and surrogate forms are left to the step below.
        for (; count >= 3; count -= 2) {
            uint64_t w;
            memcpy(&w, p, 8);
            if ((w & 0xC0C0F0C0C0F0ull) != 0x8080E08080E0ull) break;
            uint64_t c = (w & 0x00000F00000Full) << 12 | (w >> 2 & 0x000FC0000FC0ull) |
                         (w >> 16 & 0x00003F00003Full);
            auto c0 = static_cast<Py_UCS4>(c & 0xFFFF), c1 = static_cast<Py_UCS4>(c >> 24 & 0xFFFF);
            // Both at least U+0800 and neither a surrogate: the top five bits
            // are neither 0 nor 27.
            unsigned t0 = c0 >> 11, t1 = c1 >> 11;
            if (t0 == 0 || t0 == 27 || t1 == 0 || t1 == 27) break;
            if (c0 > max || c1 > max) return false;
            all |= c0 | c1;
            o[0] = static_cast<Out>(c0);
            o[1] = static_cast<Out>(c1);
            o += 2;
            p += 6;
        }
#endif
        for (; count > 0; count--) {
            Py_UCS4 v = p[0] | p[1] << 8 | static_cast<Py_UCS4>(p[2]) << 16;
            if ((v & 0xC0C0F0) != 0x8080E0) break;
            Py_UCS4 c = (v & 0x0F) << 12 | (v >> 8 & 0x3F) << 6 | (v >> 16 & 0x3F);
            if (c < 0x800 || (c >= 0xD800 && c < 0xE000)) break;
            if (c > max) return false;
            all |= c;
            *o++ = static_cast<Out>(c);
            p += 3;
        }
        return true;
    });
}

// Fills out, which has exactly the room for the characters of the n bytes
// at s. False, with out partly written, unless they are strict UTF-8 whose
// characters all fit Out and one of them is above `below` (so that the str
// is of the narrowest kind, as every str must be). Expat passes nothing
// else; the check keeps anything else from writing out of bounds. Runs of
// characters of one or two bytes, and of three, are decoded by their own
// loops (the second entered where two such characters start); whatever they
// turn down, and the last bytes, go through the general step, which also
// finds every fault.
template <class Out>
static bool utf8_fill(const unsigned char *s, Py_ssize_t n, Out *out, Py_ssize_t room,
                      Py_UCS4 below) {
    constexpr Py_UCS4 max = static_cast<Out>(~0u) < 0x10FFFF ? static_cast<Out>(~0u) : 0x10FFFF;
    Out *end = out + room;
    const unsigned char *stop = s + n;
    Py_UCS4 seen = 0;
    while (s < stop) {
        Py_UCS4 b = s[0], c;
        Py_ssize_t left = stop - s;
        if (b < 0xE0 && narrow_run(s, stop, out, end, seen, max)) continue;
        if (b < 0x80) {
            c = b;
            s += 1;
        } else if (b < 0xE0) {
            if (b < 0xC2 || left < 2 || !continues(s[1])) return false;
            c = (b & 0x1F) << 6 | (s[1] & 0x3F);
            s += 2;
        } else if (b < 0xF0) {
            if (left >= 6 && (s[3] & 0xF0) == 0xE0 && three_byte_run(s, stop, out, end, seen, max))
                continue;
            if (left < 3 || !continues(s[1]) || !continues(s[2])) return false;
            c = (b & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F);
            if (c < 0x800 || (c >= 0xD800 && c < 0xE000)) return false;
            s += 3;
        } else {
            if (left < 4 || !continues(s[1]) || !continues(s[2]) || !continues(s[3])) return false;
            c = (b & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 | (s[3] & 0x3F);
            if (c < 0x10000) return false;
            s += 4;
        }
        if (c > max || out == end) return false;
        seen |= c;
        *out++ = static_cast<Out>(c);
    }
    return out == end && seen > below;
}

// Decodes text with bytes beyond ASCII. The general decoder handles what
// the fast path turns down, and gives its shared str for one character.
[[gnu::noinline]] static PyObject *decode_wide_text(const char *text, Py_ssize_t n) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    Utf8Shape shape = utf8_shape(s, n);
    Py_ssize_t chars = n - static_cast<Py_ssize_t>(shape.continuations);
    if (chars < 2) return decode_utf8(text, n);
    Py_UCS4 max_char = shape.astral ? 0x10FFFF : shape.wide ? 0xFFFF : 0xFF;
    Ref str = Ref::steal(PyUnicode_New(chars, max_char));
    if (!str) return nullptr;
    void *data = PyUnicode_DATA(str.get());
    bool ok;
    switch (PyUnicode_KIND(str.get())) {
        case PyUnicode_1BYTE_KIND:
            ok = utf8_fill(s, n, static_cast<Py_UCS1 *>(data), chars, 0x7F);
            break;
        case PyUnicode_2BYTE_KIND:
            ok = utf8_fill(s, n, static_cast<Py_UCS2 *>(data), chars, 0xFF);
            break;
        default:
            ok = utf8_fill(s, n, static_cast<Py_UCS4 *>(data), chars, 0xFFFF);
            break;
    }
    if (ok) return str.release();
    str.reset();
    return decode_utf8(text, n);
}

// A str for UTF-8 text. ASCII, which most text is, is copied into a new str
// without the general decoder's set-up; that decoder keeps its shared
// strings of one character.
PyObject *decode_text(const char *s, Py_ssize_t n) {
    if (n < 2) return decode_utf8(s, n);
    if (!all_ascii(s, n)) return decode_wide_text(s, n);
    PyObject *str = PyUnicode_New(n, 127);
    if (str != nullptr) memcpy(PyUnicode_1BYTE_DATA(str), s, n);
    return str;
}
