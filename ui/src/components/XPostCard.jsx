import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../host/index.js';
import { requestPreviewImage, loadPreviewVideo } from '../state/previews.js';
import { postMedia, previewText } from '../lib/previews.js';
import { CardLink } from './CardLink.jsx';

const UNPLAYABLE = 'This video could not be played. Open the post on X instead.';

// The card of a post on X: author, text, up to four pictures or videos that play in place.
export function XPostCard({ data, onlink }) {
  const [pictures, setPictures] = useState({});
  const [avatar, setAvatar] = useState('');
  const [videos, setVideos] = useState({});
  const [loadingIndex, setLoadingIndex] = useState(-1);
  const [error, setError] = useState('');
  // Changes with the data, so that pictures of earlier data are not shown.
  const generation = useRef(0);
  const loading = useRef(false);
  const media = postMedia(data);
  const postUrl = previewText(data, 'url');

  useEffect(() => {
    const mine = ++generation.current;
    const current = () => mine === generation.current;
    setPictures({});
    setAvatar('');
    setVideos({});
    setError('');
    media.forEach((item, index) => {
      if (!item.image) return;
      requestPreviewImage(item.image).then(
        (url) => current() && setPictures((all) => ({ ...all, [index]: url })),
        () => {},
      );
    });
    const avatarUrl = previewText(data, 'avatar');
    if (avatarUrl) requestPreviewImage(avatarUrl).then((url) => current() && setAvatar(url), () => {});
    return () => {
      generation.current += 1;
    };
  }, [data]);

  const play = async (index) => {
    if (loading.current) return;
    loading.current = true;
    const mine = generation.current;
    setLoadingIndex(index);
    setError('');
    try {
      const url = await loadPreviewVideo(media[index].url);
      if (mine === generation.current) setVideos((all) => ({ ...all, [index]: url }));
    } catch (failure) {
      if (mine === generation.current) setError(errorText(failure));
    } finally {
      loading.current = false;
      setLoadingIndex(-1);
    }
  };

  const author = previewText(data, 'author');
  const handle = previewText(data, 'handle');
  const provider = previewText(data, 'provider');
  return (
    <div class="link-card x-post">
      <div class="x-post-header">
        {avatar && <img class="x-post-avatar" src={avatar} alt="" draggable={false} />}
        <CardLink class="x-post-author" url={postUrl} onlink={onlink}>
          {author || 'X post'}
        </CardLink>
        {handle && <span class="x-post-handle muted">{`@${handle}`}</span>}
        <span class="x-post-mark" role="img" aria-label="X">
          𝕏
        </span>
      </div>
      <p class="x-post-text">{previewText(data, 'description')}</p>
      {media.length > 0 && (
        <div class={media.length > 1 ? 'x-post-media multiple' : 'x-post-media'}>
          {media.map((item, index) => {
            const video = item.kind === 'video';
            if (videos[index]) {
              return (
                <div class="x-post-tile" key={index}>
                  <video src={videos[index]} poster={pictures[index] || undefined} controls autoPlay playsInline onError={() => setError(UNPLAYABLE)} />
                </div>
              );
            }
            const picture = pictures[index] ? (
              <img src={pictures[index]} alt={video ? 'X video thumbnail' : 'X post image'} draggable={false} />
            ) : null;
            return (
              <div class="x-post-tile" key={index}>
                {video ? (
                  <>
                    {picture}
                    <button type="button" class="x-post-play" disabled={loadingIndex >= 0} onClick={() => play(index)}>
                      {loadingIndex === index ? 'Loading video…' : 'Play X video'}
                    </button>
                  </>
                ) : (
                  <CardLink class="x-post-open-image" url={postUrl} onlink={onlink} aria-label="Open image on X">
                    {picture}
                  </CardLink>
                )}
              </div>
            );
          })}
        </div>
      )}
      {error && <p class="x-post-error">{error}</p>}
      <div class="x-post-footer">
        <CardLink url={postUrl} onlink={onlink}>
          Open on X ↗
        </CardLink>
        <span class="muted">{`Preview via ${provider}`}</span>
      </div>
    </div>
  );
}
