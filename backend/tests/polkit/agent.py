#!/usr/bin/python3
"""An authentication agent for one process, or for a whole logind session as
a desktop's password dialog is, on the system bus at its fixed place.

    agent.py MODE PASSWORD_FILE SUBJECT LOG

SUBJECT: the process's pid, or "session:ID" for the session ID.

MODE "answer": each request is answered with the password of PASSWORD_FILE
through polkit's own helper and PAM, as a person who types it would;
"wrong": with a wrong one, once, as a person who then gives up;
"cancel": each is dismissed, as a person who closes the dialog would. Writes
"registered" to LOG once polkitd knows the agent, then one line a request:
"request ACTION PROGRAM" and how it ended.
"""

import os
import sys

import gi

gi.require_version("Polkit", "1.0")
gi.require_version("PolkitAgent", "1.0")
from gi.repository import Gio, GLib, Polkit, PolkitAgent  # noqa: E402

INTERFACE = """<node><interface name="org.freedesktop.PolicyKit1.AuthenticationAgent">
  <method name="BeginAuthentication">
    <arg type="s" name="action_id" direction="in"/><arg type="s" name="message" direction="in"/>
    <arg type="s" name="icon_name" direction="in"/><arg type="a{ss}" name="details" direction="in"/>
    <arg type="s" name="cookie" direction="in"/><arg type="a(sa{sv})" name="identities" direction="in"/>
  </method>
  <method name="CancelAuthentication"><arg type="s" name="cookie" direction="in"/></method>
</interface></node>"""
PATH = "/com/qzr/ravlin/TestAgent"

mode, password_file, subject_text, log_path = sys.argv[1:5]
with open(password_file, encoding="utf-8") as file:
    password = file.read().rstrip("\n")
log = open(log_path, "a", encoding="utf-8", buffering=1)
sessions = {}


def begin(invocation, action_id, details, cookie):
    log.write(f"request {action_id} {details.get('program', '')}\n")
    if mode == "cancel":
        log.write("cancelled\n")
        invocation.return_dbus_error("org.freedesktop.PolicyKit1.Error.Cancelled", "The person closed the dialog")
        return
    session = PolkitAgent.Session.new(Polkit.UnixUser.new(os.getuid()), cookie)
    sessions[cookie] = session

    def completed(_session, authorized):
        sessions.pop(cookie, None)
        log.write(f"completed {'authorized' if authorized else 'refused'}\n")
        if authorized:
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.PolicyKit1.Error.Failed", "Authentication failed")

    typed = password if mode == "answer" else password + "?"
    session.connect("request", lambda s, _prompt, _echo: s.response(typed))
    session.connect("completed", completed)
    session.initiate()


def on_call(_bus, _sender, _path, _interface, method, parameters, invocation):
    if method == "BeginAuthentication":
        action_id, _message, _icon, details, cookie, _identities = parameters.unpack()
        begin(invocation, action_id, details, cookie)
    else:
        (cookie,) = parameters.unpack()
        session = sessions.pop(cookie, None)
        if session is not None:
            session.cancel()
        invocation.return_value(None)


bus = Gio.DBusConnection.new_for_address_sync(
    "unix:path=/run/dbus/system_bus_socket",
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
bus.register_object(PATH, Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0], on_call, None, None)
if subject_text.startswith("session:"):
    subject = ("unix-session", {"session-id": GLib.Variant("s", subject_text[len("session:"):])})
else:
    subject = ("unix-process", {"pid": GLib.Variant("u", int(subject_text)), "start-time": GLib.Variant("t", 0)})
bus.call_sync("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
              "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgent",
              GLib.Variant("((sa{sv})ss)", (subject, "C", PATH)), None, Gio.DBusCallFlags.NONE, -1, None)
log.write("registered\n")
GLib.MainLoop().run()
