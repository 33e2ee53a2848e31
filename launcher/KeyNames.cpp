#include "KeyNames.h"

#include <SDL_keyboard.h>

#include <locale.h>

namespace {

struct Fixed {
    int key;
    const char* name;
};

// Qt reports one code for both Shift, both Control and both Alt keys, so those bind as the left ones;
// AltGr and the two Super keys have codes of their own.
constexpr Fixed kFixed[] = {
    {Qt::Key_Escape, "Escape"},       {Qt::Key_Tab, "Tab"},
    {Qt::Key_Backspace, "Backspace"},
    {Qt::Key_Return, "Return"},       {Qt::Key_Enter, "Keypad Enter"},
    {Qt::Key_Insert, "Insert"},       {Qt::Key_Delete, "Delete"},
    {Qt::Key_Home, "Home"},           {Qt::Key_End, "End"},
    {Qt::Key_PageUp, "PageUp"},       {Qt::Key_PageDown, "PageDown"},
    {Qt::Key_Left, "Left"},           {Qt::Key_Right, "Right"},
    {Qt::Key_Up, "Up"},               {Qt::Key_Down, "Down"},
    {Qt::Key_Space, "Space"},         {Qt::Key_CapsLock, "CapsLock"},
    {Qt::Key_Shift, "Left Shift"},    {Qt::Key_Control, "Left Ctrl"},
    {Qt::Key_Alt, "Left Alt"},        {Qt::Key_Meta, "Left GUI"},
    {Qt::Key_AltGr, "Right Alt"},     {Qt::Key_Super_L, "Left GUI"},
    {Qt::Key_Super_R, "Right GUI"},   {Qt::Key_QuoteLeft, "`"},
    {Qt::Key_Minus, "-"},             {Qt::Key_Equal, "="},
    {Qt::Key_BracketLeft, "["},       {Qt::Key_BracketRight, "]"},
    {Qt::Key_Backslash, "\\"},        {Qt::Key_Semicolon, ";"},
    {Qt::Key_Apostrophe, "'"},        {Qt::Key_Comma, ","},
    {Qt::Key_Period, "."},            {Qt::Key_Slash, "/"},
};

// Keypad keys that are not digits: without the prefix "+" and "*" are no key name at all, and ".", "/"
// and "-" would bind the main keyboard's keys.
constexpr Fixed kKeypad[] = {
    {Qt::Key_Plus, "Keypad +"},   {Qt::Key_Minus, "Keypad -"},  {Qt::Key_Asterisk, "Keypad *"},
    {Qt::Key_Slash, "Keypad /"},  {Qt::Key_Period, "Keypad ."}, {Qt::Key_Comma, "Keypad ,"},
    {Qt::Key_Equal, "Keypad ="},  {Qt::Key_Enter, "Keypad Enter"},
};

} // namespace

QString KeyNames::tableName(int key, int modifiers, const QString& text) {
    const bool keypad = (modifiers & Qt::KeypadModifier) != 0;
    if (keypad)
        for (const Fixed& f : kKeypad)
            if (f.key == key)
                return QString::fromLatin1(f.name);
    // The fixed names come before the keypad prefix: with Num Lock off the keypad's navigation keys
    // arrive as Home, End and the arrows and bind as those.
    for (const Fixed& f : kFixed)
        if (f.key == key)
            return QString::fromLatin1(f.name);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return QStringLiteral("F%1").arg(key - Qt::Key_F1 + 1);
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) {
        const QString base{QChar(key)};
        return keypad ? QStringLiteral("Keypad ") + base : base;
    }
    return text.toUpper();
}

bool KeyNames::runtimeKnows(const QString& name) {
    if (name.isEmpty())
        return false;
    // SDL compares names with the C library's strcasecmp, which follows the locale Qt took from the
    // player's environment: under a Turkish one "i" and "I" are different letters and "MAIL" is no
    // name. The runner looks names up under the C locale, so the launcher does too.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const locale_t previous = cLocale ? uselocale(cLocale) : locale_t(nullptr);
    const bool known = SDL_GetScancodeFromName(name.toUtf8().constData()) != SDL_SCANCODE_UNKNOWN;
    if (previous) uselocale(previous);
    return known;
}

QString KeyNames::sdlName(int key, int modifiers, const QString& text) {
    const QString name = tableName(key, modifiers, text);
    return runtimeKnows(name) ? name : QString();
}
