# Sourced by the scripts before anything else: the folders a command is given are taken from where it
# was started, also by what runs elsewhere (each fuzz target in a work folder of its own, each test in
# its build folder, the chroot's tests at the worktree's root). A relative one is made absolute here,
# once, and passed on so.
for var in BUILD_DIR FUZZ_BUILD_DIR FUZZ_CORPUS CHROOT VANTOREL_TEST_WORLDS TMPDIR; do
  path=${!var:-}
  if [ -n "$path" ] && [ "${path#/}" = "$path" ]; then export "$var=$PWD/$path"; fi
done
unset var path
