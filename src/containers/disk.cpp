// disk.cpp: the disk layouts tried in turn, and the files beside the one opened.
#include "disk.h"

#include "cd/cd.h"

const disk_layout *const disk_layouts[] = {
    // CD images: Nero's before raw sectors, whose sync pattern an NRG may
    // begin with too.
    &nrg_layout,
    &raw_cd_layout,
    &imd_layout, &teledisk_layout, &copyqm_layout,
    // Virtual hard disks; a fixed VHD, known by its last sector alone,
    // after every layout with a signature.
    &vhdx_layout, &vmdk_layout, &qcow_layout, &qcow2_layout, &vdi_layout, &vhd_layout,
    0,
};

const disk_layout *disk_recognise(byte_source *source, const uint8_t *head, size_t length)
{
    for (const disk_layout *const *layout = disk_layouts; *layout != 0; ++layout)
        if ((*layout)->plausible(head, length, source_size(source)) &&
            (*layout)->recognise(source, head, length))
            return *layout;
    return 0;
}

namespace {

const disk_neighbours *neighbours_now;
uint32_t neighbours_asked;

}  // namespace

void disk_set_neighbours(const disk_neighbours *neighbours) { neighbours_now = neighbours; }

uint32_t disk_neighbours_asked(void) { return neighbours_asked; }

byte_source *disk_open_neighbour(const char *name, size_t length, const char **reason)
{
    ++neighbours_asked;
    if (neighbours_now == 0) {
        *reason = "fichier introuvable à côté de l'image";
        return 0;
    }
    return neighbours_now->open(neighbours_now->state, name, length, reason);
}

byte_source *disk_open_neighbour_writable(const char *name, size_t length, const char **reason)
{
    ++neighbours_asked;
    if (neighbours_now == 0 || neighbours_now->open_writable == 0)
        return disk_open_neighbour(name, length, reason);
    return neighbours_now->open_writable(neighbours_now->state, name, length, reason);
}
