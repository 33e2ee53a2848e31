// The machine's Vulkan devices, listed once at start-up so the Graphics tab can offer a GPU choice,
// grey out multisampling levels a GPU lacks and warn about old Vulkan versions. The system's loader is
// opened at run time (nothing of Vulkan is linked) and only a throw-away instance is created.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

class GpuInfo : public QObject {
    Q_OBJECT
    // One map per device in the loader's order: name, type ("integrated", "discrete", "virtual", "cpu",
    // "other"), apiVersion ("1.3.255"), maxMsaa (16, 8, 4, 2 or 1), vulkan11.
    Q_PROPERTY(QVariantList gpus READ gpus CONSTANT)
    // Why the list is empty; "" when at least one device was listed.
    Q_PROPERTY(QString error READ error CONSTANT)

public:
    explicit GpuInfo(QObject* parent = nullptr);

    QVariantList gpus() const { return gpus_; }
    QString error() const { return error_; }

private:
    QVariantList gpus_;
    QString error_;
};
