// Where the tree, the built programs and the fakes are, for test and bench
// programs: each build defines these in its generated velmora_test_paths unit.
// Included on the command line of those programs only.
#pragma once

const char* velmora_test_source_dir();
const char* velmora_test_bin_dir();
const char* velmora_test_fakes_dir();
