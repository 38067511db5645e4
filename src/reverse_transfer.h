// Pull: lists a folder (or one file) of the cloud desktop into the instance's database and fetches
// the rows that are not already equal locally.
#pragma once

#include "transfer.h"

class Reverse_Transfer : public Transfer {
public:
  using Transfer::Transfer;
  ~Reverse_Transfer() override;

protected:
  bool run_i() override;
  bool tune_src_path();
  bool check_src_path();
  bool generate_flist();

private:
  bool path_tuned_ = false;
  bool local_root_existed_ = false;
};
