#!/usr/bin/env python3
# A stand-in for the GNOME session manager on a test's private session bus. It owns
# org.gnome.SessionManager and answers what GTK 4's GtkApplication calls with register-session
# on (RegisterClient, UnregisterClient, Inhibit, Uninhibit), and sends a registered client's
# end-of-session signals when told to. It keeps the inhibitors as gnome-session does: a logout is
# held when, after every client answered the query, an inhibitor with the logout flag is left;
# an inhibitor goes when it is uninhibited or its owner leaves the bus.
#   session_manager.py <record file>
# Commands on stdin, one a line: "query", "end", "cancel", "stop" (QueryEndSession, EndSession,
# CancelEndSession, Stop to every registered client; "query force" and "end force" set the
# forced-logout flag). Every call, signal and event is one JSON line in the record file, with
# the system's monotonic clock ("t", seconds), so a test can order and time them.
import json
import os
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.gnome.SessionManager"
PATH = "/org/gnome/SessionManager"
LOGOUT = 1  # GTK_APPLICATION_INHIBIT_LOGOUT, gnome-session's GSM_INHIBITOR_FLAG_LOGOUT
FORCEFUL = 1  # GSM_CLIENT_END_SESSION_FLAG_FORCEFUL

MANAGER_XML = """<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="s" name="client_startup_id" direction="in"/>
      <arg type="o" name="client_id" direction="out"/>
    </method>
    <method name="UnregisterClient">
      <arg type="o" name="client_id" direction="in"/>
    </method>
    <method name="Inhibit">
      <arg type="s" name="app_id" direction="in"/>
      <arg type="u" name="toplevel_xid" direction="in"/>
      <arg type="s" name="reason" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="u" name="inhibit_cookie" direction="out"/>
    </method>
    <method name="Uninhibit">
      <arg type="u" name="inhibit_cookie" direction="in"/>
    </method>
    <method name="IsInhibited">
      <arg type="u" name="flags" direction="in"/>
      <arg type="b" name="is_inhibited" direction="out"/>
    </method>
  </interface>
</node>"""

CLIENT_XML = """<node>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse">
      <arg type="b" name="is_ok" direction="in"/>
      <arg type="s" name="reason" direction="in"/>
    </method>
    <signal name="Stop"/>
    <signal name="QueryEndSession"><arg type="u" name="flags"/></signal>
    <signal name="EndSession"><arg type="u" name="flags"/></signal>
    <signal name="CancelEndSession"/>
  </interface>
</node>"""


class Manager:
    def __init__(self, conn, record):
        self.conn = conn
        self.record_file = record
        self.clients = {}  # client path -> {"sender", "app_id", "registration"}
        self.inhibitors = {}  # cookie -> {"sender", "app_id", "xid", "reason", "flags"}
        self.next_client = 1
        self.next_cookie = 1000
        self.querying = None  # client paths the query still waits for
        self.forced = False
        manager_info = Gio.DBusNodeInfo.new_for_xml(MANAGER_XML).interfaces[0]
        self.client_info = Gio.DBusNodeInfo.new_for_xml(CLIENT_XML).interfaces[0]
        conn.register_object(PATH, manager_info, self.on_manager_call)
        conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                              "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE,
                              self.on_owner_changed)

    def record(self, **entry):
        entry["t"] = time.monotonic()
        with open(self.record_file, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def on_manager_call(self, conn, sender, path, interface, method, params, invocation):
        args = params.unpack()
        self.record(call=method, sender=sender, args=list(args))
        if method == "RegisterClient":
            client = "%s/Client%d" % (PATH, self.next_client)
            self.next_client += 1
            registration = conn.register_object(client, self.client_info, self.on_client_call)
            self.clients[client] = {"sender": sender, "app_id": args[0],
                                    "registration": registration}
            invocation.return_value(GLib.Variant("(o)", (client,)))
        elif method == "UnregisterClient":
            entry = self.clients.get(args[0])
            if not entry or entry["sender"] != sender:
                invocation.return_dbus_error("org.gnome.SessionManager.NotRegistered",
                                             "no such client of this sender")
                return
            self.drop_client(args[0])
            invocation.return_value(None)
        elif method == "Inhibit":
            app_id, xid, reason, flags = args
            # gnome-session's own refusals.
            if self.forced:
                invocation.return_dbus_error("org.gnome.SessionManager.GeneralError",
                                             "Forced logout cannot be inhibited")
                return
            if not app_id or not reason or flags == 0:
                invocation.return_dbus_error("org.gnome.SessionManager.GeneralError",
                                             "app id, reason and flags are needed")
                return
            cookie = self.next_cookie
            self.next_cookie += 1
            self.inhibitors[cookie] = {"sender": sender, "app_id": app_id, "xid": xid,
                                       "reason": reason, "flags": flags}
            self.record(event="inhibitor-added", cookie=cookie)
            invocation.return_value(GLib.Variant("(u)", (cookie,)))
        elif method == "Uninhibit":
            entry = self.inhibitors.get(args[0])
            if not entry or entry["sender"] != sender:
                invocation.return_dbus_error("org.gnome.SessionManager.GeneralError",
                                             "unable to uninhibit: invalid cookie")
                return
            del self.inhibitors[args[0]]
            self.record(event="inhibitor-removed", cookie=args[0], why="uninhibit")
            invocation.return_value(None)
        elif method == "IsInhibited":
            held = any(i["flags"] & args[0] for i in self.inhibitors.values())
            invocation.return_value(GLib.Variant("(b)", (held,)))

    def on_client_call(self, conn, sender, path, interface, method, params, invocation):
        args = list(params.unpack())
        entry = self.clients.get(path)
        self.record(call=method, sender=sender, path=path, args=args)
        if not entry or entry["sender"] != sender:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied",
                                         "not this client's owner")
            return
        invocation.return_value(None)
        if method == "EndSessionResponse" and self.querying is not None:
            self.querying.discard(path)
            self.query_done_if_answered()

    def query_done_if_answered(self):
        if self.querying:
            return
        self.querying = None
        held = [dict(i, cookie=c) for c, i in self.inhibitors.items() if i["flags"] & LOGOUT]
        self.record(event="query-complete", held=bool(held) and not self.forced, inhibitors=held)

    def drop_client(self, path):
        entry = self.clients.pop(path)
        self.conn.unregister_object(entry["registration"])
        if self.querying is not None:
            self.querying.discard(path)
            self.query_done_if_answered()

    def on_owner_changed(self, conn, sender, path, interface, signal, params):
        name, old, new = params.unpack()
        if new or not name.startswith(":"):
            return
        for path in [p for p, c in self.clients.items() if c["sender"] == name]:
            self.record(event="client-vanished", path=path, sender=name)
            self.drop_client(path)
        for cookie in [c for c, i in self.inhibitors.items() if i["sender"] == name]:
            del self.inhibitors[cookie]
            self.record(event="inhibitor-removed", cookie=cookie, why="owner left the bus")
        self.record(event="name-gone", sender=name)

    def command(self, line):
        words = line.split()
        if not words:
            return
        what, force = words[0], "force" in words[1:]
        signal, args = {"query": ("QueryEndSession", True), "end": ("EndSession", True),
                        "cancel": ("CancelEndSession", False),
                        "stop": ("Stop", False)}.get(what, (None, None))
        if not signal:
            self.record(event="unknown-command", line=line)
            return
        if what == "query":
            self.forced = force
            self.querying = set(self.clients)
        elif what == "cancel":
            self.forced = False
            self.querying = None
        params = GLib.Variant("(u)", (FORCEFUL if force else 0,)) if args else None
        self.record(signal=signal, clients=sorted(self.clients), forced=force)
        for path, entry in list(self.clients.items()):
            self.conn.emit_signal(entry["sender"], path, "org.gnome.SessionManager.ClientPrivate",
                                  signal, params)
        self.conn.flush_sync(None)
        if what == "query":
            self.query_done_if_answered()


def main():
    record = sys.argv[1]
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    manager = Manager(conn, record)
    reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", GLib.Variant("(su)", (NAME, 4)),  # do not queue
                           GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        manager.record(event="name-taken")
        sys.exit(1)
    manager.record(event="ready", sender=conn.get_unique_name())
    loop = GLib.MainLoop()
    pending = [b""]

    def on_stdin(fd, condition):
        data = os.read(fd, 4096)
        if not data:
            loop.quit()
            return False
        pending[0] += data
        *lines, pending[0] = pending[0].split(b"\n")
        for line in lines:
            manager.command(line.decode())
        return True

    GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, 0, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                          on_stdin)
    loop.run()


if __name__ == "__main__":
    main()
