// What a rider reads of a file of theirs that the program could not read for
// now. The server sends the file, why and what to do (`UnreadableFile`); the
// words around them say what it means where it shows. Pure.
import type { UnreadableFile } from './types';

export type RiderFile = 'profile' | 'fanConfig' | 'stravaLedger';

const FILE_WORDS: Record<RiderFile, { name: string; meaning: string }> = {
  profile: {
    name: '骑手资料文件',
    meaning: '现在显示和使用的是默认值，不是你的资料；ERG 训练不能开始，设置也不能保存',
  },
  fanConfig: { name: '风扇配置文件', meaning: '风扇暂时无法使用' },
  stravaLedger: { name: 'Strava 上传记录文件', meaning: '骑行暂时不能上传到 Strava' },
};

/** The whole story: which file, why, what it means now, and what to do. */
export function unreadableFileText(kind: RiderFile, unreadable: UnreadableFile): string {
  const words = FILE_WORDS[kind];
  return `${words.name} ${unreadable.file} 无法读取（${unreadable.reason}），${words.meaning}。${unreadable.remedy}。`;
}

/** The profile form's line: the values in it are not the rider's, and the save waits for the file. */
export function unreadableProfileFormText(unreadable: UnreadableFile): string {
  return `以下是默认值，不是你的资料：${unreadable.file} 无法读取（${unreadable.reason}）。${unreadable.remedy}，之后才能保存。`;
}

/** The story behind figures worked out from the defaults that stand in for an unreadable profile (`what` names them). */
export function defaultsFiguresText(what: string, unreadable: UnreadableFile): string {
  return `${what}按默认值计算，不是你的资料：${unreadable.file} 无法读取（${unreadable.reason}）。${unreadable.remedy}。`;
}
