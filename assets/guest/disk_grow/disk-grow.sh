#!/bin/bash
# Grows the guest's root partition and file system into a virtual disk that
# was made larger. Installs a small program and a one-shot unit that does the
# same at every boot, then runs the program once.
set -euo pipefail

# The markers of a shrink that never completed would stop the program.
sudo rm -f /var/lib/rootfs-resize/request /var/lib/rootfs-resize/done

sudo tee /usr/local/sbin/rootfs-grow >/dev/null <<'ROOTFS_GROW_EOF'
#!/bin/bash
# Expands the root file system when its block device has grown.
set -u

[ -e /var/lib/rootfs-resize/request ] && exit 0
[ -e /var/lib/rootfs-resize/done ] && exit 0

root_dev=$(findmnt -n -o SOURCE / 2>/dev/null || true)
fstype=$(findmnt -n -o FSTYPE / 2>/dev/null || true)
[ "$fstype" = "ext4" ] || exit 0
case "$root_dev" in
  /dev/*) ;;
  *) exit 0 ;;
esac

part=$(basename "$(readlink -f "$root_dev")")
sys_part=/sys/class/block/$part
[ -r "$sys_part/partition" ] || exit 0
partnum=$(cat "$sys_part/partition")
disk=$(basename "$(readlink -f "$sys_part/..")")
sys_disk=/sys/class/block/$disk
[ -r "$sys_disk/size" ] && [ -r "$sys_part/start" ] && [ -r "$sys_part/size" ] || exit 0

disk_sectors=$(cat "$sys_disk/size")
part_start=$(cat "$sys_part/start")
part_sectors=$(cat "$sys_part/size")
after=$((disk_sectors - part_start - part_sectors))

if [ "$after" -gt 32768 ]; then
  if command -v growpart >/dev/null 2>&1; then
    growpart "/dev/$disk" "$partnum" || true
  elif command -v sfdisk >/dev/null 2>&1; then
    echo ", +" | sfdisk --no-reread -N "$partnum" "/dev/$disk" || true
    if command -v partprobe >/dev/null 2>&1; then
      partprobe "/dev/$disk" || true
    fi
  fi
fi
resize2fs "$root_dev" || true
exit 0
ROOTFS_GROW_EOF
sudo chmod 0755 /usr/local/sbin/rootfs-grow

sudo tee /etc/systemd/system/rootfs-grow.service >/dev/null <<'ROOTFS_GROW_UNIT'
[Unit]
Description=Expand the root file system when its block device grows
After=local-fs.target
ConditionVirtualization=!container

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/rootfs-grow

[Install]
WantedBy=multi-user.target
ROOTFS_GROW_UNIT

sudo systemctl daemon-reload
sudo systemctl enable rootfs-grow.service
sudo /usr/local/sbin/rootfs-grow || true
