// Guest code with try/catch, compiled for the console's ABI (32-bit MSVC-style exception tables):
// destructors to unwind, several catch clauses, a nested try and a rethrow. The catch funclets and
// unwind funclets are reached only through the compiler's exception tables.
extern "C" int side(int);
// Destructors call only code that cannot throw: a destructor that could throw would get a
// terminate funclet ending in a call that never returns, which discovery cannot tell from one that
// does, so it would run on through the padding into whatever follows.
extern "C" void release(int) noexcept;

struct Guard {
    int v;
    ~Guard() { release(v); }
};

extern "C" int two_catches(int x) {
    try {
        Guard g{x};
        if (x > 3) throw x;
        side(1);
    } catch (int e) {
        return e + 1;
    } catch (...) {
        return -1;
    }
    return 0;
}

extern "C" int nested(int x) {
    int r = 0;
    try {
        Guard outer{x};
        try {
            Guard inner{x + 1};
            if (x == 1) throw 1.0;
            r = side(x);
        } catch (double) {
            r = 2;
            if (x) throw;
        }
    } catch (...) {
        r = 3;
    }
    return r;
}

extern "C" int only_unwind(int x) {
    Guard g{x};
    Guard h{x + 2};
    return side(x);
}
