// k4-image: builds a K4 image file from a header description and a body taken from a file or
// generated from a seed.
//
//   k4-image -o K4recovery_10188.bin --id 200058021 --image-version 1.0188 --body-size 4096
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "provar_version.h"
#include "tools/image_builder/image_builder.h"

int main(int argc, char** argv) {
  CLI::App app{"Builds a K4 image file (128-byte header and body)."};
  app.set_version_flag("--version", "k4-image " PROVAR_VERSION, "this program's version");
  k4image::ImageContents contents;
  std::string output;
  std::string body_file;
  size_t body_size = 0;
  // With neither --body-file nor --body-size the body is empty, since GenerateBody(0, seed) yields
  // no bytes.
  uint64_t seed = 1;
  // These only hold parsed values; they reach contents below just when their options were given,
  // because 0 is itself a usable value.
  uint32_t version_bits = 0;
  uint32_t second_version_bits = 0;
  uint32_t body_length = 0;

  app.add_option("-o,--out,--output", output, "image file to write")->required();
  app.add_option("--id", contents.image_id, "image ID (200058021: second family)")->required();
  // --version is the program's own; the image's versions are named as such.
  auto* version =
      app.add_option("--image-version", contents.version, "the image's first version number");
  // excludes makes CLI11 reject a command line that gives both the float and the raw-bits form of
  // the same version.
  app.add_option("--image-version-bits", version_bits, "first version as raw 32 bits (0x...)")
      ->excludes(version);
  auto* second =
      app.add_option("--second-version", contents.second_version, "second version number");
  app.add_option("--second-version-bits", second_version_bits,
                 "second version as raw 32 bits (0x...)")
      ->excludes(second);
  app.add_option("--field16", contents.field16, "16-bit field at offset 16");
  app.add_option("--field32", contents.field32, "32-bit field at offset 28");
  app.add_option("--text-a", contents.text_a, "text field A (20 bytes at offset 96)");
  app.add_option("--text-b", contents.text_b, "text field B (20 bytes at offset 76)");
  app.add_option("--magic", contents.magic, "the first four bytes")->capture_default_str();
  auto* from_file = app.add_option("--body-file", body_file, "file holding the body");
  auto* generated = app.add_option("--body-size", body_size, "size of a generated body in bytes");
  // The body comes from a file or from the generator, not both.
  from_file->excludes(generated);
  app.add_option("--seed", seed, "seed of the generated body")->capture_default_str();
  app.add_option("--body-length", body_length,
                 "body length written in the header (default: the body's size)");
  CLI11_PARSE(app, argc, argv);

  // app.count tells an option given as 0 from one left out, so unset fields stay empty and
  // BuildImage falls back to the float version or the body's size.
  if (app.count("--image-version-bits")) contents.version_bits = version_bits;
  if (app.count("--second-version-bits")) contents.second_version_bits = second_version_bits;
  if (app.count("--body-length")) contents.body_length = body_length;
  // An empty --body-file name counts as no file, so the generated body is used.
  if (!body_file.empty()) {
    std::ifstream in(body_file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "k4-image: cannot read %s\n", body_file.c_str());
      return 1;
    }
    contents.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    contents.body = k4image::GenerateBody(body_size, seed);
  }
  // Exit status is 1 on a read or write failure and 0 once the whole image is written.
  if (!k4image::WriteImageFile(output, k4image::BuildImage(contents))) {
    std::fprintf(stderr, "k4-image: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
