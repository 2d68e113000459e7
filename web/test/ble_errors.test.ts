import { describe, expect, it } from 'vitest';
import { bluetoothMessage } from '../src/api/ble_errors';

// Latin-letter runs a rider could read as an identifier: anything but the
// names the sentences may mention (the service, the tool, its group).
const identifier = (text: string) =>
  text.replace(/BlueZ|bluetoothctl|systemctl|bluetooth|power on|start/g, '').match(/[A-Za-z]{3,}|[a-z]+-[a-z]+/);

describe('a Bluetooth failure reads as a sentence and what to do', () => {
  it.each([
    ['le-connection-abort-by-local', /连接被中断.*自动重连/],
    ['org.bluez.Error.Failed: le-connection-abort-by-remote', /连接被中断/],
    ['Software caused connection abort', /连接被中断/],
    // This computer holds the link already, which the program takes as connected.
    ['Already Connected', /这台电脑已与设备连接.*直接使用这条连接/],
    ['org.bluez.Error.AlreadyConnected', /这台电脑已与设备连接/],
    ['org.bluez.Error.InProgress', /正忙.*再重试/],
    ['Operation already in progress', /正忙/],
    ['org.bluez.Error.NotReady', /尚未就绪/],
    ['org.bluez.Error.NotPermitted', /权限/],
    ['org.freedesktop.DBus.Error.AccessDenied: Rejected send message', /权限/],
    ['org.freedesktop.DBus.Error.ServiceUnknown: The name org.bluez was not provided', /蓝牙服务/],
    ['org.bluez.Error.DoesNotExist', /找不到这台设备.*重新扫描/],
    ['org.bluez.Error.NotConnected', /未连接/],
    ['Method call timed out', /超时/],
    ['org.freedesktop.DBus.Error.NoReply: Did not receive a reply', /超时/],
    ['deadline has elapsed', /超时/],
    ['Operation failed with ATT error: 0x0e', /拒绝/],
    ['org.bluez.Error.InvalidValueLength', /拒绝/],
    ['Invalid Attribute Value Length', /拒绝/],
    ['org.bluez.Error.InvalidOffset', /拒绝/],
    // The library refused the call, not the device.
    ['org.bluez.Error.InvalidArguments', /蓝牙设备出错/],
    ['channel closed', /连接已断开/],
    ['br-connection-profile-unavailable', /蓝牙设备出错.*重新连接/],
    ['Input/output error', /蓝牙设备出错/],
  ])('%s', (raw, sentence) => {
    const shown = bluetoothMessage(raw);
    expect(shown.text).toMatch(sentence);
    expect(identifier(shown.text)).toBeNull();
    expect(shown.raw).toBe(raw);
  });

  it('keeps the sentence before the library text, and the library text for the tooltip', () => {
    const shown = bluetoothMessage('无法访问系统蓝牙（BlueZ）· Failed to open bus (No such file or directory)');
    expect(shown.text).toBe('无法访问系统蓝牙（BlueZ）。请确认蓝牙服务正在运行（systemctl start bluetooth），再重试。');
    expect(shown.raw).toBe('Failed to open bus (No such file or directory)');
    expect(bluetoothMessage('无法访问系统蓝牙（BlueZ）· weird').text).toMatch(/^无法访问系统蓝牙（BlueZ）。/);
  });

  it.each([
    '找不到这台设备，请重新扫描',
    '设备连接超时',
    '连接中断，正在重连',
    '请先在系统设置中开启蓝牙（或运行 bluetoothctl power on）',
  ])('leaves the server’s own sentence alone: %s', (sentence) => {
    expect(bluetoothMessage(sentence)).toEqual({ text: sentence, raw: null });
  });
});
