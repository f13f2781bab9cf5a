// Writes the seed areas of fuzz_rich_data into the folder given: an area
// with every kind of rich data, one with a tag only, and one of another
// program's bytes. Each file holds the area up to its last non-zero byte.
#include "kessarin.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "rich/rich_data.h"

namespace {

bool write_seed(const std::string& path,
                const std::vector<unsigned char>& area) {
  size_t end = area.size();
  while (end > 0 && area[end - 1] == 0) {
    --end;
  }
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  bool ok = fwrite(area.data(), 1, end, file) == end;
  return fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kess_cli;
  if (argc != 2) {
    fprintf(stderr, "usage: make_rich_seeds FOLDER\n");
    return 2;
  }
  std::string folder = argv[1];
  std::vector<unsigned char> area(KESS_EXTENSION_B_SIZE);
  RichBox full = new_rich();
  full->tags.push_back("work");
  full->tags.push_back("mail");
  full->totp = Totp{"12345678901234567890", TotpAlgorithm::kSha256, 8, 60};
  full->fields.push_back({"PIN", "1234", true});
  full->fields.push_back({"account", "DE00 1234", false});
  full->history.push_back({"older password", 1700000000});
  full->history.push_back({"oldest", -5});
  full->trashed = 1700000100;
  full->extra["later"] = 1.5;
  encode_area(*full, area.data(), area.size());
  bool ok = write_seed(folder + "/full.area", area);
  RichBox tag = new_rich();
  tag->tags.push_back("t");
  encode_area(*tag, area.data(), area.size());
  ok = write_seed(folder + "/tag.area", area) && ok;
  std::vector<unsigned char> foreign(64, 0xa5);
  ok = write_seed(folder + "/foreign.area", foreign) && ok;
  if (!ok) {
    fprintf(stderr, "make_rich_seeds: cannot write into %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
