// Local paths as URLs for the desktop. Built here rather than by pasting "file://" before the path in the
// interface: a "#" or "?" in a path would otherwise turn into a fragment or query and open another file.
#pragma once
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class LocalFiles : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit LocalFiles(QObject* parent = nullptr) : QObject(parent) {}
    // The file URL of a local path, every character that means something in a URL percent-encoded.
    Q_INVOKABLE static QUrl fileUrl(const QString& path);
    // Hands the file to the desktop's default handler; false when the desktop refused.
    Q_INVOKABLE static bool open(const QString& path);
};
