// settings.toml: the one file through which the player's choices reach the game. The launcher is its
// only writer; this object holds the whole file in memory and rewrites it after every change.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

class Settings : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString isoPath READ isoPath WRITE setIsoPath NOTIFY isoPathChanged)

public:
    // Loads the file at once; a file that does not parse reads as empty.
    explicit Settings(QObject* parent = nullptr);
    ~Settings() override;

    // XDG_CONFIG_HOME (or ~/.config) + "/zr4-native/settings.toml".
    static QString filePath();

    QString isoPath() const;
    void setIsoPath(const QString& path);

    Q_INVOKABLE QVariant get(const QString& section, const QString& key, const QVariant& fallback) const;
    Q_INVOKABLE QVariant get(const QString& section, const QString& key) const;
    Q_INVOKABLE void set(const QString& section, const QString& key, const QVariant& value);
    Q_INVOKABLE void clearSection(const QString& section);

signals:
    void isoPathChanged();
    void changed(const QString& section, const QString& key);

private:
    void save();

    struct Table;
    std::unique_ptr<Table> table_;
    // The file on disk did not parse: it is kept as settings.toml.bad before the first save replaces it.
    bool keepUnparsedFile_ = false;
};
