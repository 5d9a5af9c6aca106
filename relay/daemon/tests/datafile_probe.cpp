// hxl_datafile_probe: the daemon's registry start-up and one data-file write,
// run in a directory as a real process, so tests can kill it midway or
// trace it.
//   hxl_datafile_probe DIR dump
//   hxl_datafile_probe DIR server INDEX HOST ALT AGENTINDEX [KILLSTEP]
//   hxl_datafile_probe DIR entity INDEX GUID16 HOST[,HOST...] [KILLSTEP]
// ALT "-" is none. KILLSTEP: the process kills itself after that step of
// the write.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hxl/hxl_services.h"

namespace {

int killStep = 0;

void killAt(int, int step) {
  if (step == killStep) raise(SIGKILL);
}

std::string text(const char *t) { return t ? t : "-"; }

void dump() {
  std::printf("counts %u %u %u\n", HXL_serverCount(), HXL_entityCount(), HXL_scCount());
  for (int i = 0; i < HXL_serverCount(); ++i) {
    const server_entry *e = server[i];
    if (!e->host_id && !e->alt_host_id) continue;
    std::printf("server %d %s %s %u %u %u %d %u", i, text(e->host_id).c_str(), text(e->alt_host_id).c_str(),
                e->host_active, e->alt_active, e->entity_reg_num, e->agent_index, e->hb_interval);
    for (uint16_t w : e->workhour) std::printf(" %u", w);
    std::printf(" acked %u\n", e->startup_acked);
  }
  for (int i = 0; i < HXL_entityCount(); ++i) {
    const entity_entry *e = entity[i];
    if (std::memcmp(e->guid, "0000000000000000", 16) == 0) continue;
    std::printf("entity %d %.16s %u", i, reinterpret_cast<const char *>(e->guid), e->host_num);
    for (const host_binding &b : e->bind)
      std::printf(" [%u %s %s %u %u]", b.reg_count, text(b.host_id).c_str(), text(b.alt_host_id).c_str(),
                  b.host_active, b.alt_active);
    std::printf(" %u %u status %d\n", e->hb_mode, e->hb_interval, e->status);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || chdir(argv[1]) != 0) return 2;
  const std::string cmd = argv[2];
  if (HXL_initRegistry() != 0) return 3;
  const int prep = HXL_prepareDataFiles();
  std::printf("prepare %d\n", prep);
  if (prep != 0) return 1;
  if (cmd == "dump") {
    dump();
    return 0;
  }
  if (cmd == "server" && argc >= 7) {
    const int i = std::atoi(argv[3]);
    while (i >= HXL_serverCount())
      if (HXL_growServer(0) != 0) return 3;
    server_entry *e = server[i];
    const char *alt = std::strcmp(argv[5], "-") == 0 ? nullptr : argv[5];
    if (HXL_setServerTexts(e, argv[4], alt) != 0) return 4;
    e->host_active = 1;
    e->entity_reg_num = 2;
    e->agent_index = std::atoi(argv[6]);
    e->hb_interval = 60;
    for (int w = 0; w < 6; ++w) e->workhour[w] = static_cast<uint16_t>(100 * (w + 1));
    if (argc >= 8) killStep = std::atoi(argv[7]);
    hxl_record_step_hook = killAt;
    HXL_recordData(1, i);
    return 0;
  }
  if (cmd == "entity" && argc >= 6 && std::strlen(argv[4]) == 16) {
    const int i = std::atoi(argv[3]);
    while (i >= HXL_entityCount())
      if (HXL_growEntity(0) != 0) return 3;
    entity_entry *e = entity[i];
    std::memcpy(e->guid, argv[4], 16);
    // HOST may be a comma-separated list: one binding each, at most four.
    std::string hosts = argv[5];
    for (int j = 0; j < 4 && !hosts.empty(); ++j) {
      const size_t comma = hosts.find(',');
      const std::string h = hosts.substr(0, comma);
      hosts = comma == std::string::npos ? std::string() : hosts.substr(comma + 1);
      e->bind[j].reg_count = 1;
      if (HXL_setBindingTexts(e, j, h.c_str(), nullptr) != 0) return 4;
      e->bind[j].host_active = 1;
      e->host_num++;
    }
    e->hb_mode = 2;
    e->hb_interval = 30;
    if (argc >= 7) killStep = std::atoi(argv[6]);
    hxl_record_step_hook = killAt;
    HXL_recordData(2, i);
    return 0;
  }
  return 2;
}
