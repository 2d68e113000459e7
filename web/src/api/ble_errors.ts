// What a rider reads for a Bluetooth failure. The server passes the system
// Bluetooth library's own text on (a slot's status detail, a device request's
// error): English identifiers such as "le-connection-abort-by-local" or
// "org.bluez.Error.InProgress", alone or after a Chinese sentence. Each is
// mapped here, once, to a sentence that says what happened and what to do;
// the library's text is kept only for a tooltip. Pure.

export interface BluetoothMessage {
  /** What happened and what to do, in Chinese. */
  text: string;
  /** The library's own text, for a tooltip; null when the server sent a sentence of its own. */
  raw: string | null;
}

interface LibraryError {
  /** Matched against the library's text, case-insensitive. */
  pattern: RegExp;
  happened: string;
  todo: string;
}

/** The first row that matches wins; the last one takes whatever the others did not. */
const LIBRARY_ERRORS: LibraryError[] = [
  {
    pattern: /connection-abort|connection abort|connection-(?:canceled|cancelled|refused|unknown)|link.?loss/i,
    happened: '蓝牙连接被中断',
    todo: '请确认设备已开机并在电脑附近，程序会自动重连',
  },
  // BlueZ says so when this computer holds the link already (left so by an
  // earlier run), which the program takes as connected.
  {
    pattern: /already ?connected|AlreadyExists|Already Exists/i,
    happened: '这台电脑已与设备连接',
    todo: '程序会直接使用这条连接；长时间未就绪时，请断开后重新连接',
  },
  {
    pattern: /InProgress|in progress/i,
    happened: '系统蓝牙正忙',
    todo: '请等几秒再重试',
  },
  {
    pattern: /NotPowered|Not Powered|Adapter.*(?:off|down)|rfkill|Blocked/i,
    happened: '蓝牙已关闭',
    todo: '请先开启蓝牙（bluetoothctl power on）',
  },
  {
    pattern: /NotReady|Not Ready|Resource Not Ready/i,
    happened: '系统蓝牙尚未就绪',
    todo: '请确认蓝牙已开启，稍后再重试',
  },
  {
    pattern: /NotAuthorized|NotPermitted|Not Permitted|Not Authorized|AccessDenied|Access Denied|Permission/i,
    happened: '没有使用蓝牙的权限',
    todo: '请把当前用户加入 bluetooth 用户组，再重试',
  },
  {
    pattern: /ServiceUnknown|org\.bluez was not provided|Failed to open bus|No such file or directory|NameHasNoOwner/i,
    happened: '无法访问系统蓝牙（BlueZ）',
    todo: '请确认蓝牙服务正在运行（systemctl start bluetooth），再重试',
  },
  {
    pattern: /DoesNotExist|Does Not Exist|UnknownObject|UnknownMethod|No such device|not found/i,
    happened: '找不到这台设备',
    todo: '请唤醒设备后重新扫描',
  },
  {
    pattern: /NotConnected|Not Connected|Host is down|disconnected/i,
    happened: '设备未连接',
    todo: '程序会自动重连；长时间未恢复时，请断开后重新连接',
  },
  {
    pattern: /NoReply|No ?Reply|timed? ?out|timeout|deadline/i,
    happened: '设备响应超时',
    todo: '请唤醒设备并让它靠近电脑，再重试',
  },
  // The device's own refusals (ATT errors and their names); a call the
  // library itself refused, such as InvalidArguments, is none of them.
  {
    pattern: /ATT error|NotSupported|Not Supported|Invalid ?(?:Value ?Length|Attribute|Handle|Offset|PDU)/i,
    happened: '设备拒绝了这次操作',
    todo: '请关闭再打开设备，然后重新连接',
  },
  {
    pattern: /channel closed|no available capacity/i,
    happened: '骑行台连接已断开',
    todo: '请等待骑行台重连',
  },
  {
    pattern: /./,
    happened: '蓝牙设备出错',
    todo: '请断开后重新连接；仍不行时，关闭再打开设备',
  },
];

const CHINESE = /[\u3400-\u9fff]/;

function libraryRow(raw: string): LibraryError {
  return LIBRARY_ERRORS.find((entry) => entry.pattern.test(raw)) ?? LIBRARY_ERRORS[LIBRARY_ERRORS.length - 1];
}

/**
 * The rider's sentence for a Bluetooth failure. A sentence of the server's
 * own is kept as it is; the library's text, on its own or after a sentence
 * and " · ", is replaced by the table's sentence.
 */
export function bluetoothMessage(message: string): BluetoothMessage {
  const text = message.trim();
  const split = text.indexOf('·');
  const head = split >= 0 ? text.slice(0, split).trim() : '';
  const tail = split >= 0 ? text.slice(split + 1).trim() : text;
  if (CHINESE.test(tail) || tail === '') return { text, raw: null };
  const row = libraryRow(tail);
  // A sentence before the library's text says better what failed than the table's catch-all.
  const happened = row === LIBRARY_ERRORS[LIBRARY_ERRORS.length - 1] && CHINESE.test(head) ? head : row.happened;
  return { text: `${happened}。${row.todo}。`, raw: tail };
}
