#include <QFileInfo>
#include <source_location>
#include <string>

const char* generated_file();

// What a log line names: the source, a generated source, the caller's place,
// and the embedded picture's time (rcc keeps one per file).
std::string where(std::source_location at) {
  return std::string(__FILE__) + " " + generated_file() + " " + at.file_name() + " " +
         std::to_string(QFileInfo(":/picture.svg").lastModified().toSecsSinceEpoch());
}
