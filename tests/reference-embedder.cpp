// Plain Py_Initialize with every default, running one Python file: what the
// module's own start-up is compared against.
#include <Python.h>

#include <cstdio>

int main(int argc, char **argv)
{
  if (argc != 2) {
    std::fputs("usage: reference-embedder FILE\n", stderr);
    return 2;
  }
  std::FILE *file = std::fopen(argv[1], "r");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  Py_Initialize();
  int status = PyRun_SimpleFile(file, argv[1]);
  std::fclose(file);
  return status == 0 ? 0 : 1;
}
