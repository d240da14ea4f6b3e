#include "supervision/clientlaunch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstddef>

namespace clientlaunch {
namespace {

// The same file, whatever links or spellings lead to it (on Windows also
// whatever the case of the letters).
bool isSameFile(const QString& a, const QString& b)
{
    const QString first = QFileInfo(a).canonicalFilePath();
    if (first.isEmpty())
        return false;
#ifdef Q_OS_WIN
    return first.compare(QFileInfo(b).canonicalFilePath(), Qt::CaseInsensitive) == 0;
#else
    return first == QFileInfo(b).canonicalFilePath();
#endif
}

bool isScript(const QString& program)
{
    QFile file(program);
    return file.open(QIODevice::ReadOnly) && file.read(2) == "#!";
}

// Text read from the system as Qt hands it back when it starts a program:
// nothing when that would not give the same bytes (Linux: bytes that are not
// text in the locale's encoding), so that no argument is started changed.
std::optional<QString> decoded(const std::string& bytes)
{
#ifdef Q_OS_WIN
    return QString::fromStdString(bytes); // UTF-8, checked when it was read
#else
    const QByteArray raw = QByteArray::fromStdString(bytes);
    const QString text = QFile::decodeName(raw);
    if (QFile::encodeName(text) != raw)
        return std::nullopt;
    return text;
#endif
}

std::optional<QStringList> decoded(std::vector<std::string>::const_iterator first,
                                   std::vector<std::string>::const_iterator last)
{
    QStringList list;
    for (; first != last; ++first) {
        const std::optional<QString> text = decoded(*first);
        if (!text)
            return std::nullopt;
        list << *text;
    }
    return list;
}

} // namespace

std::optional<Launch> launchOf(const QString& program, const platform::ProcessLaunch& process)
{
    const std::vector<std::string>& arguments = process.arguments;
    const std::optional<QString> folder = decoded(process.workingFolder);
    const std::optional<QString> executable = decoded(process.executable);
    if (!folder)
        return std::nullopt;
    // Where its own arguments begin: after the executable, or after the
    // script an interpreter was started with ("interpreter [option] script ...").
    std::optional<std::size_t> first;
    if (executable && isSameFile(program, *executable)) {
        first = 0;
    } else if (isScript(program)) {
        for (std::size_t i = 0; !first && i < arguments.size() && i < 2; ++i) {
            const std::optional<QString> argument = decoded(arguments[i]);
            if (argument && isSameFile(program, QDir(*folder).absoluteFilePath(*argument)))
                first = i + 1;
        }
    }
    if (!first)
        return std::nullopt;
    const std::optional<QStringList> own = decoded(arguments.begin() + std::ptrdiff_t(*first), arguments.end());
    if (!own)
        return std::nullopt;
    return Launch{*own, *folder};
}

} // namespace clientlaunch
