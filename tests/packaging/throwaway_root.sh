# A throw-away root for the release checks to install into: this machine's
# root under an overlay, made the root of a mount namespace of the check's
# own, so nothing reaches the real system. pivot_root, not chroot: the kernel
# lets no one in a chroot make a user namespace, and WebKit's sandbox makes
# one for each web process. Sourced by a check, which begins with
#   [[ ${1:-} == --inside ]] || throwaway_root_run "$0" "$@"
# and then, inside, mounts the root at $root, adds what it needs there and
# enters it:
#   throwaway_root_mount "$2"; shift 2; …; throwaway_root_enter

# Runs the check again inside a mount namespace of its own; exits with its status.
throwaway_root_run() {
  local check=$1 work status=0
  shift
  work=$(mktemp -d)
  mkdir -p "$work/upper" "$work/scratch" "$work/root"
  unshare --mount --propagation private -- "$check" --inside "$work" "$@" || status=$?
  rm -rf "$work"
  exit "$status"
}

throwaway_root_mount() {
  local work=$1
  root=$work/root
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/scratch" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
}

throwaway_root_enter() {
  mkdir "$root/.old"
  cd "$root"
  pivot_root . .old
  cd /
  umount --lazy /.old
  rmdir /.old
  unset LD_PRELOAD
}
