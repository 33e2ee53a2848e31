// The names the runtime's input layer parses for keyboard bindings, made from Qt key events. A name is
// only handed out when SDL's own scancode lookup knows it, so a capture never stores a binding the game
// would silently ignore.
#pragma once
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class KeyNames : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit KeyNames(QObject* parent = nullptr) : QObject(parent) {}
    // The binding name for a key event (Qt key code, modifiers, text); "" when it has none the runtime
    // can parse, and the capture keeps waiting.
    Q_INVOKABLE static QString sdlName(int key, int modifiers, const QString& text);
    // The name before the runtime check: what the key table alone makes of the event.
    static QString tableName(int key, int modifiers, const QString& text);
    // Whether SDL's scancode lookup (the runtime's) knows the name.
    static bool runtimeKnows(const QString& name);
};
