/* A corpus of varied C for the decoder's length cross-check: integer and 64-bit arithmetic, floating
   point on the x87, switches, loops, string handling, structures, bit tricks and varargs-free calls.
   It is compiled for the guest's processor and never run. */
#include <stdint.h>
#include <stddef.h>

struct vec3 { float x, y, z; };
struct node { struct node *next; int key; double weight; char name[12]; };
struct matrix { float m[4][4]; };

/* Volatile, so each store interpret makes to it stays in the compiled code even though no code
   here reads it. */
static volatile int sink;

int64_t mul64(int64_t a, int64_t b) { return a * b; }
/* A zero divisor returns 0 instead of dividing, as in mod64 below. */
uint64_t div64(uint64_t a, uint64_t b) { return b ? a / b : 0; }
int64_t mod64(int64_t a, int64_t b) { return b ? a % b : 0; }
/* Masking the count with 63 keeps every shift below the operand width, as sar64 does too. */
uint64_t shl64(uint64_t a, unsigned n) { return a << (n & 63); }
int64_t sar64(int64_t a, unsigned n) { return a >> (n & 63); }
/* A count of zero is returned as is, because the other half would otherwise shift by 64. */
uint64_t rotl64(uint64_t v, unsigned n) { n &= 63; return n ? (v << n) | (v >> (64 - n)) : v; }
/* The comparison a > b yields 1 or 0, so equal values give 0 and the result is always -1, 0 or 1. */
int cmp64(int64_t a, int64_t b) { return a < b ? -1 : a > b; }
/* Widening to 64 bits keeps the product's upper half: 0x80000000 times 4 is 0x200000000, so the
   result is 2. */
uint32_t mulhi(uint32_t a, uint32_t b) { return (uint32_t)(((uint64_t)a * b) >> 32); }

/* Vowels give 1, 'y' gives 2, whitespace gives 3, digits give 4, the four punctuation marks give 5
   and anything else gives 0; count_words relies on class 3. */
int classify_char(int c) {
    switch (c) {
    case 'a': case 'e': case 'i': case 'o': case 'u': return 1;
    case 'y': return 2;
    case ' ': case '\t': case '\n': case '\r': return 3;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return 4;
    case '.': case ',': case ';': case ':': return 5;
    default: return 0;
    }
}

int dense_switch(unsigned op, int a, int b) {
    switch (op) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    case 3: return b ? a / b : 0;
    case 4: return b ? a % b : 0;
    case 5: return a & b;
    case 6: return a | b;
    case 7: return a ^ b;
    case 8: return a << (b & 31);
    case 9: return a >> (b & 31);
    /* The unsigned cast makes this shift logical: a = -8 and b = 1 give 0x7FFFFFFC. */
    case 10: return (unsigned)a >> (b & 31);
    case 11: return a < b;
    case 12: return a == b;
    case 13: return -a;
    case 14: return ~a;
    default: return 0;
    }
}

/* Unlisted codes, including ones between the listed values, return "?". */
const char *sparse_switch(int code) {
    switch (code) {
    case 100: return "continue";
    case 200: return "ok";
    case 204: return "empty";
    case 301: return "moved";
    case 404: return "missing";
    case 500: return "error";
    case 503: return "busy";
    default: return "?";
    }
}

float dot(const struct vec3 *a, const struct vec3 *b) { return a->x * b->x + a->y * b->y + a->z * b->z; }

struct vec3 cross(struct vec3 a, struct vec3 b) {
    struct vec3 r = {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    return r;
}

void mat_mul(struct matrix *out, const struct matrix *a, const struct matrix *b) {
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            float s = 0;
            /* Each entry is row i of a times column j of b. */
            for (int k = 0; k < 4; k++) s += a->m[i][k] * b->m[k][j];
            out->m[i][j] = s;
        }
}

double poly(double x, const double *c, int n) {
    double r = 0;
    while (n-- > 0) r = r * x + c[n];
    return r;
}

double mean(const float *v, int n) {
    double s = 0;
    for (int i = 0; i < n; i++) s += v[i];
    /* With no elements the result is 0.0 instead of a division by zero. */
    return n ? s / n : 0.0;
}

int float_to_int(float f) { return (int)f; }
long long double_to_ll(double d) { return (long long)d; }
double ll_to_double(long long v) { return (double)v; }
float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }
/* 2 comes back only when none of the three comparisons holds, which happens when an operand is
   NaN. */
int fcompare(double a, double b) { return (a < b) ? -1 : (a > b) ? 1 : (a == b) ? 0 : 2; }
long double extended(long double a, long double b) { return a * b + a / (b + 1.0L); }
double absd(double d) { return d < 0 ? -d : d; }

double newton_sqrt(double v) {
    if (v <= 0) return 0;
    /* Starting at the larger of v and 1 keeps x at or above the root, and twenty halving steps
       follow: for v = 4 the values are 4, 2.5, 2.05, about 2.0006. */
    double x = v > 1 ? v : 1;
    for (int i = 0; i < 20; i++) x = 0.5 * (x + v / x);
    return x;
}

size_t my_strlen(const char *s) {
    const char *p = s;
    while (*p) p++;
    return (size_t)(p - s);
}

int my_strcmp(const char *a, const char *b) {
    while (*a && *a == *b) a++, b++;
    /* Bytes are compared as unsigned char, so bytes above 127 sort after ASCII. */
    return (unsigned char)*a - (unsigned char)*b;
}

char *my_strcpy(char *d, const char *s) {
    char *r = d;
    /* The assignment's value is the byte just copied, so the terminator is copied before the loop
       stops. */
    while ((*d++ = *s++)) {}
    return r;
}

void *my_memset(void *d, int c, size_t n) {
    unsigned char *p = d;
    while (n--) *p++ = (unsigned char)c;
    return d;
}

void *my_memcpy(void *d, const void *s, size_t n) {
    unsigned char *dp = d;
    const unsigned char *sp = s;
    while (n--) *dp++ = *sp++;
    return d;
}

unsigned hash_string(const char *s) {
    unsigned h = 2166136261u;
    while (*s) { h ^= (unsigned char)*s++; h *= 16777619u; }
    return h;
}

int parse_int(const char *s, int *out) {
    int sign = 1, v = 0, any = 0;
    while (*s == ' ') s++;
    /* Only spaces are skipped, and at most one sign is taken; "  -42x" stores -42 and returns 1. */
    if (*s == '-') { sign = -1; s++; } else if (*s == '+') s++;
    while (*s >= '0' && *s <= '9') { v = v * 10 + (*s - '0'); s++; any = 1; }
    /* Without a digit the function returns 0 and leaves *out untouched. */
    if (!any) return 0;
    *out = v * sign;
    return 1;
}

int to_hex(char *buf, uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    char tmp[8];
    int n = 0;
    /* The do-while writes one digit even for 0, giving "0"; digits come out least significant
       first, so 0x1A3 fills tmp with "3a1". */
    do { tmp[n++] = digits[v & 15]; v >>= 4; } while (v);
    /* Reversing the digits into buf gives "1a3", and the terminator after them means buf needs n +
       1 bytes. */
    for (int i = 0; i < n; i++) buf[i] = tmp[n - 1 - i];
    buf[n] = 0;
    return n;
}

struct node *list_find(struct node *head, int key) {
    for (; head; head = head->next)
        if (head->key == key) return head;
    return NULL;
}

struct node *list_reverse(struct node *head) {
    struct node *prev = NULL;
    /* next is saved before the link is turned back, since the node's own next is overwritten. */
    while (head) { struct node *n = head->next; head->next = prev; prev = head; head = n; }
    return prev;
}

double list_weight(const struct node *n) {
    double w = 0;
    for (; n; n = n->next) w += n->weight;
    return w;
}

void insertion_sort(int *a, int n) {
    for (int i = 1; i < n; i++) {
        int v = a[i], j = i - 1;
        /* Larger elements shift one place right until v's slot is found, so equal keys keep their
           order. */
        while (j >= 0 && a[j] > v) { a[j + 1] = a[j]; j--; }
        a[j + 1] = v;
    }
}

static void swap_int(int *a, int *b) { int t = *a; *a = *b; *b = t; }

void quick_sort(int *a, int lo, int hi) {
    while (lo < hi) {
        int p = a[(lo + hi) / 2], i = lo, j = hi;
        while (i <= j) {
            while (a[i] < p) i++;
            while (a[j] > p) j--;
            if (i <= j) swap_int(&a[i++], &a[j--]);
        }
        /* Recursing into the smaller side and looping on the larger keeps the recursion depth
           logarithmic in the range length. */
        if (j - lo < hi - i) { quick_sort(a, lo, j); lo = i; }
        else { quick_sort(a, i, hi); hi = j; }
    }
}

int binary_search(const int *a, int n, int key) {
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        /* Adding half the distance to lo keeps lo + hi from being formed. The array must be
           ascending, and a missing key returns -1. */
        int mid = lo + ((hi - lo) >> 1);
        if (a[mid] == key) return mid;
        if (a[mid] < key) lo = mid + 1; else hi = mid - 1;
    }
    return -1;
}

unsigned popcount32(uint32_t v) {
    /* Pairs, then nibbles, then bytes hold their bit counts; multiplying by 0x01010101 adds the
       bytes into the top one. For v = 7 the steps give 6, then 3, then 3. */
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    return (((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

/* The builtins are undefined for zero, so 0 is answered with 32 directly. */
int ctz32(uint32_t v) { return v ? __builtin_ctz(v) : 32; }
int clz32(uint32_t v) { return v ? __builtin_clz(v) : 32; }
uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }
uint16_t bswap16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }
/* Masking (32 - n) as well makes n = 0 give v | v, which is v. */
uint32_t rotl32(uint32_t v, unsigned n) { return (v << (n & 31)) | (v >> ((32 - n) & 31)); }
/* Shifting the field to the top and back arithmetically copies its sign bit: v = 0xF0 with bits =
   8 gives -16. */
int sign_extend(int v, int bits) { int s = 32 - bits; return (v << s) >> s; }
int8_t narrow8(int v) { return (int8_t)v; }
int16_t narrow16(int v) { return (int16_t)v; }
int minmax(int a, int b, int c) { int m = a < b ? a : b; return m < c ? m : c; }
unsigned umax(unsigned a, unsigned b) { return a > b ? a : b; }
int abs_i(int v) { return v < 0 ? -v : v; }
/* v & (v - 1) clears the lowest set bit, so only one set bit leaves zero; zero itself is excluded. */
int is_pow2(unsigned v) { return v && !(v & (v - 1)); }
int udiv_const(unsigned v) { return (int)(v / 7u + v % 13u); }
int sdiv_const(int v) { return v / 10 - v % 3; }

uint32_t crc32_update(uint32_t crc, const uint8_t *p, size_t n) {
    crc = ~crc;
    while (n--) {
        crc ^= *p++;
        /* 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the constant
           is xored in only for odd values. */
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    /* Inverting on the way in and out lets calls chain: feeding two buffers in turn equals one
       call over both. */
    return ~crc;
}

void bytes_from_u32(uint8_t *out, uint32_t v) {
    out[0] = (uint8_t)v; out[1] = (uint8_t)(v >> 8); out[2] = (uint8_t)(v >> 16); out[3] = (uint8_t)(v >> 24);
}

/* Byte 0 is least significant; p[3] is widened before the 24-bit shift so it doesn't land in an
   int's sign bit. */
uint32_t u32_from_bytes(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

struct state { int mode; int counter; uint32_t flags; float timer; };

int step_machine(struct state *s, int input) {
    switch (s->mode) {
    case 0:
        if (input > 0) { s->mode = 1; s->counter = input; }
        break;
    case 1:
        if (--s->counter <= 0) s->mode = 2;
        s->timer += 0.016f;
        break;
    case 2:
        s->flags |= 1u << (input & 31);
        /* Mode 2 moves to 3 only once flag bit 31 is set, otherwise it goes back to 0. */
        s->mode = (s->flags & 0x80000000u) ? 3 : 0;
        break;
    case 3:
        s->timer *= 0.5f;
        /* Mode 3 halves the timer until it falls below 0.001, then stops in mode 4, which returns
           -1 on every later call. */
        if (s->timer < 0.001f) s->mode = 4;
        break;
    case 4:
        return -1;
    case 5:
        s->counter = input * 3;
        s->mode = 1;
        break;
    }
    /* Modes outside 0 to 5 are returned unchanged. */
    return s->mode;
}

typedef int (*binop)(int, int);
static int op_add(int a, int b) { return a + b; }
static int op_sub(int a, int b) { return a - b; }
static int op_mul(int a, int b) { return a * b; }
static const binop ops[] = {op_add, op_sub, op_mul};

/* Indexes of 3 and above return 0 instead of reading past the three-entry table. */
int apply(unsigned i, int a, int b) { return i < 3 ? ops[i](a, b) : 0; }

int fold(const int *v, int n, binop f, int init) {
    /* Folds from the left: f(f(init, v[0]), v[1]) and so on; n of 0 returns init. */
    for (int i = 0; i < n; i++) init = f(init, v[i]);
    return init;
}

int64_t sum64(const int64_t *v, int n) {
    int64_t s = 0;
    for (int i = 0; i < n; i++) s += v[i];
    return s;
}

uint64_t fib64(unsigned n) {
    uint64_t a = 0, b = 1;
    /* a holds the n-th Fibonacci number: fib64(0) is 0, fib64(5) is 5. */
    while (n--) { uint64_t t = a + b; a = b; b = t; }
    return a;
}

/* The result is made non-negative; gcd(0, 0) is 0. */
int gcd(int a, int b) { while (b) { int t = a % b; a = b; b = t; } return a < 0 ? -a : a; }

int collatz(unsigned n) {
    int steps = 0;
    /* n = 6 passes through 3, 10, 5, 16, 8, 4, 2, 1: 8 steps. */
    while (n > 1) { n = (n & 1) ? 3 * n + 1 : n / 2; steps++; }
    return steps;
}

float lerp(float a, float b, float t) { return a + (b - a) * t; }
double smoothstep(double e0, double e1, double x) {
    double t = (x - e0) / (e1 - e0);
    /* t is clamped to [0,1] before the cubic, so x outside the edges gives exactly 0 or 1. */
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    return t * t * (3 - 2 * t);
}

int count_words(const char *s) {
    int n = 0, in = 0;
    for (; *s; s++) {
        int ws = classify_char(*s) == 3;
        /* A word is counted at each step from whitespace into other text: "a  b" counts 2. */
        if (!ws && !in) n++;
        in = !ws;
    }
    return n;
}

void transpose(struct matrix *m) {
    for (int i = 0; i < 4; i++)
        for (int j = i + 1; j < 4; j++) {
            float t = m->m[i][j]; m->m[i][j] = m->m[j][i]; m->m[j][i] = t;
        }
}

int checksum(const uint16_t *w, int n) {
    uint32_t s = 0;
    while (n-- > 0) s += *w++;
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return (int)(~s & 0xFFFF);
}

void fill_pattern(uint32_t *dst, int n, uint32_t seed) {
    /* Each step advances the seed, and the stored value mixes its upper half into the lower. */
    for (int i = 0; i < n; i++) { seed = seed * 1103515245u + 12345u; dst[i] = seed ^ (seed >> 16); }
}

int interpret(const unsigned char *code, int n) {
    int stack[16], sp = 0, pc = 0;
    while (pc < n) {
        unsigned char op = code[pc++];
        switch (op) {
        /* Opcode 0 pushes the next byte, 1 to 3 combine the top two, 4 negates, 7 pops into sink
           and 8 duplicates; an opcode lacking its operands does nothing. For {0,2,0,3,3,9}, 2 and
           3 are pushed and multiplied, and 9 returns 6. */
        case 0: if (sp < 16) stack[sp++] = code[pc++]; break;
        case 1: if (sp >= 2) { sp--; stack[sp - 1] += stack[sp]; } break;
        case 2: if (sp >= 2) { sp--; stack[sp - 1] -= stack[sp]; } break;
        case 3: if (sp >= 2) { sp--; stack[sp - 1] *= stack[sp]; } break;
        case 4: if (sp >= 1) stack[sp - 1] = -stack[sp - 1]; break;
        /* Opcode 5 jumps to the byte after it only when the top is zero, without popping;
           otherwise it skips that byte. */
        case 5: if (sp >= 1 && stack[sp - 1] == 0) pc = code[pc]; else pc++; break;
        case 6: pc = code[pc]; break;
        case 7: if (sp >= 1) sink = stack[--sp]; break;
        case 8: if (sp >= 1 && sp < 16) { stack[sp] = stack[sp - 1]; sp++; } break;
        case 9: return sp ? stack[sp - 1] : 0;
        /* Unknown opcodes stop with -1. */
        default: return -1;
        }
    }
    return sp ? stack[sp - 1] : 0;
}
