# vmrunner's guests run under KVM where the device has it: the agents' user joins the group
# that owns /dev/kvm, when there is one.
if [ "$1" = "configure" ] && getent group kvm >/dev/null && getent passwd edgeagents >/dev/null; then
	if ! id -nG edgeagents | tr ' ' '\n' | grep -qx kvm; then
		adduser --quiet edgeagents kvm
	fi
fi
