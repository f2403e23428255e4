// libFuzzer target for the rich-text readers: RTF and flat RTFD data. Every input must read
// without crashing, and whatever reads must write and read back unchanged.
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
//         -DBRIMWALD_BUILD_FUZZ=ON && cmake --build build/fuzz --target rtf_fuzzer
//   build/fuzz/tests/richtext/rtf_fuzzer -max_total_time=120 <corpus folder>

#include "richtext/RichTextRobustness.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
  const QString error = brimwald::test::checkReadWriteStable(input);
  if (!error.isEmpty()) {
    std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
    std::abort();
  }
  return 0;
}
