#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

// libFuzzer's bytes as a QByteArray (a deep copy: the parsers may keep it).
inline QByteArray fuzzBytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), int(size));
}

// A folder of this run's own, removed at the end of the run.
inline QString fuzzFolder()
{
    static QTemporaryDir folder;
    return folder.path();
}

// Writes `bytes` to the file `path` (replacing it), for parsers that read a file.
inline void writeFuzzFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}
