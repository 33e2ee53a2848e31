// The game's saves on the emulated hard disk in the default data folder: list them, delete one, back all
// of them up. It only reads that tree, deletes whole save folders and copies; it never writes into a save.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

class SaveManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString titleId READ titleId WRITE setTitleId NOTIFY changed)
    // Follows titleId, so it is announced with the same signal.
    Q_PROPERTY(QString savesRoot READ savesRoot NOTIFY changed)

public:
    explicit SaveManager(QObject* parent = nullptr);

    QString titleId() const { return titleId_; }
    void setTitleId(const QString& titleId);
    // Always under the default data folder: ZR4_DATA_DIR is not looked at.
    QString savesRoot() const;

    // Newest first; each {id, name, path, bytes, modified}.
    Q_INVOKABLE QVariantList saves() const;
    // Deletes `path` only when it is a direct sub-folder of the saves root (links resolved).
    Q_INVOKABLE bool remove(const QString& path);
    // Copies every save into a new folder "save-backups/yyyyMMdd-HHmmss"; its path, or "" on failure.
    Q_INVOKABLE QString backupAll() const;

    // The display name of a save's "SaveMeta.xbx" ("" when it has none).
    static QString readDisplayName(const QString& metaPath);
    static QString saveDataDir();

signals:
    void changed();

private:
    QString titleId_ = QStringLiteral("7e3f0019");
};
