// Draws the program's icon for the icon theme at the given sizes, all from the
// one artwork: tendwell-icons <artwork.png> <theme folder> <size>...
// writes <theme folder>/<size>x<size>/apps/tendwell.png for each size.
#include <QDir>
#include <QImage>
#include <QString>
#include <cstdio>

namespace {

// Halving first keeps every source pixel in the result; one smooth step from
// 128 to 16 px would skip most of them.
QImage scaledDown(QImage image, int size)
{
    while (image.width() >= 2 * size)
        image = image.scaled(image.width() / 2, image.height() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (image.width() != size)
        image = image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fputs("usage: tendwell-icons <artwork.png> <theme folder> <size>...\n", stderr);
        return 2;
    }
    const QImage artwork = QImage(QString::fromLocal8Bit(argv[1])).convertToFormat(QImage::Format_ARGB32);
    if (artwork.isNull() || artwork.width() != artwork.height()) {
        std::fprintf(stderr, "tendwell-icons: %s is not a square image\n", argv[1]);
        return 1;
    }
    const QString theme = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        const int size = QString::fromLatin1(argv[i]).toInt();
        if (size <= 0 || size > artwork.width()) {
            std::fprintf(stderr, "tendwell-icons: no %s px icon from a %d px artwork\n", argv[i], artwork.width());
            return 1;
        }
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(theme).arg(size);
        if (!QDir().mkpath(folder) || !scaledDown(artwork, size).save(folder + "/tendwell.png", "PNG")) {
            std::fprintf(stderr, "tendwell-icons: cannot write %s\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}
