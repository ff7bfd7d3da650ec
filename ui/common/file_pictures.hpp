// The pictures of the file-transfer window and of the platform badges, drawn
// here so they need no icon files and no particular font: one per platform
// (Windows, Mac OS, Linux, Android), one per file kind (folder, file,
// drive, computer), the bin of a delete entry and the address book's signs. Threading: GUI thread only.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace veltrano::ui {

enum class PlatformPicture { windows, macOs, linuxOs, android };
enum class FilePicture { folder, file, drive, computer };

// "Mac OS", "Linux" and "Android" have their own picture, any other name the Windows one.
PlatformPicture platformPictureOf(const QString& platform);
// A line drawing in `color` on a clear square of side × side.
QPixmap platformPicture(PlatformPicture kind, int side, QColor color = Qt::white);
QIcon filePicture(FilePicture kind, int side = 16);
// A waste bin in `color`: the picture of a delete entry.
QPixmap binPicture(int side, QColor color);
// The small signs of the address book and its dialogs, in `color`: an information mark, an
// eye (read only, or show a password), a pencil (read and write), a shield (full control), a
// person (the owner), a key (a shared password) and a box with an arrow (open in the browser).
enum class SignPicture { info, eye, pencil, shield, person, key, openLink };
QPixmap signPicture(SignPicture kind, int side, QColor color);

}  // namespace veltrano::ui
