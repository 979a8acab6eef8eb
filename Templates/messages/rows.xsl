<?xml version="1.0" encoding="UTF-8"?>
<!-- One page of message rows, as the row pages ("_ajax") answer it: the
     results of an action, a selectable table whose column heads sort, and
     the page buttons. message_log.js takes the children of #qm-rows. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="../common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Message log$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <div id="qm-rows">
      <div class="qm-msg-results" id="qm-msg-results">
        <xsl:apply-templates select="Release | Delete | WhiteList | BlackList | Redeliver | BayesLearning | Retry | Reprocess | Fail | FailSilent | RetryAll | ReprocessAll | FailAll | DeleteAll" mode="result"/>
        <xsl:apply-templates select="NotDone" mode="result"/>
      </div>
      <xsl:if test="Page">
        <table class="qm-table qm-select qm-msg-table">
          <caption><xsl:value-of select="User/Email | Domain/Name"/></caption>
          <thead>
            <tr>
              <th scope="col"><input type="checkbox" id="qm-msg-all" aria-label="[$Select all$]"/></th>
              <xsl:call-template name="qm-msg-head"><xsl:with-param name="col">2</xsl:with-param><xsl:with-param name="text">[$Date$]</xsl:with-param></xsl:call-template>
              <xsl:call-template name="qm-msg-head"><xsl:with-param name="col">3</xsl:with-param><xsl:with-param name="text">[$From$]</xsl:with-param></xsl:call-template>
              <xsl:call-template name="qm-msg-head"><xsl:with-param name="col">4</xsl:with-param><xsl:with-param name="text">[$Recipient$]</xsl:with-param></xsl:call-template>
              <xsl:call-template name="qm-msg-head"><xsl:with-param name="col">5</xsl:with-param><xsl:with-param name="text">[$Subject$]</xsl:with-param></xsl:call-template>
              <xsl:call-template name="qm-msg-head"><xsl:with-param name="col">6</xsl:with-param><xsl:with-param name="text">[$State$]</xsl:with-param></xsl:call-template>
              <xsl:call-template name="qm-msg-head"><xsl:with-param name="col">7</xsl:with-param><xsl:with-param name="text">[$Reason$]</xsl:with-param></xsl:call-template>
              <xsl:call-template name="qm-msg-head"><xsl:with-param name="col">8</xsl:with-param><xsl:with-param name="text">[$Score$]</xsl:with-param></xsl:call-template>
              <xsl:call-template name="qm-msg-head"><xsl:with-param name="col">9</xsl:with-param><xsl:with-param name="text">[$Size$]</xsl:with-param></xsl:call-template>
            </tr>
          </thead>
          <tbody>
            <xsl:for-each select="Message">
              <tr data-id="{@id}" data-actions="{@actions}" class="qm-msg-row qm-msg-success-{@success} qm-msg-failure-{@failure} qm-msg-inbound-{@inbound}">
                <td><input type="checkbox" name="id" value="{@id}" aria-label="{Subject}"/></td>
                <td class="qm-msg-date"><xsl:value-of select="Date"/></td>
                <td class="qm-msg-from"><xsl:value-of select="From"/></td>
                <td class="qm-msg-to"><xsl:value-of select="To"/></td>
                <td class="qm-msg-subject">
                  <a class="qm-msg-view" href="Quillmere.dll?view=view_message&amp;id={@id}">
                    <xsl:choose>
                      <xsl:when test="normalize-space(Subject)"><xsl:value-of select="Subject"/></xsl:when>
                      <xsl:otherwise>[$Message$]</xsl:otherwise>
                    </xsl:choose>
                  </a>
                </td>
                <td class="qm-msg-action"><xsl:value-of select="Action"/></td>
                <td class="qm-msg-reason"><xsl:value-of select="Reason"/></td>
                <td class="qm-msg-score"><xsl:value-of select="Score"/></td>
                <td class="qm-msg-size"><xsl:value-of select="Size"/></td>
              </tr>
            </xsl:for-each>
          </tbody>
        </table>
        <nav class="qm-paging" aria-label="[$Pages$]">
          <p>[$Items$] <span class="qm-msg-displayed"><xsl:value-of select="Items/Displayed"/></span> / <span class="qm-msg-total"><xsl:value-of select="Items/Current"/></span></p>
          <xsl:variable name="current" select="number(Page/Current)"/>
          <xsl:variable name="count" select="number(Page/Count)"/>
          <xsl:if test="$count &gt; 1">
            <ul>
              <xsl:if test="$current &gt; 1">
                <li><button type="button" class="qm-link" data-page="{$current - 1}" rel="prev">[$Previous page$]</button></li>
              </xsl:if>
              <li><span aria-current="page" class="qm-msg-page"><xsl:value-of select="$current"/></span> / <xsl:value-of select="$count"/></li>
              <xsl:if test="$current &lt; $count">
                <li><button type="button" class="qm-link" data-page="{$current + 1}" rel="next">[$Next page$]</button></li>
              </xsl:if>
            </ul>
          </xsl:if>
        </nav>
      </xsl:if>
    </div>
  </xsl:template>

  <!-- A column head that sorts: the same column again turns the direction. -->
  <xsl:template name="qm-msg-head">
    <xsl:param name="col"/>
    <xsl:param name="text"/>
    <xsl:variable name="sorted" select="string(/root/Page/SortCol) = string($col)"/>
    <xsl:variable name="asc" select="/root/Page/SortAsc = '1'"/>
    <th scope="col">
      <xsl:if test="$sorted">
        <xsl:attribute name="aria-sort"><xsl:choose><xsl:when test="$asc">ascending</xsl:when><xsl:otherwise>descending</xsl:otherwise></xsl:choose></xsl:attribute>
      </xsl:if>
      <button type="button" class="qm-link" data-sort="{$col}">
        <xsl:attribute name="data-asc"><xsl:choose><xsl:when test="$sorted and $asc">0</xsl:when><xsl:otherwise>1</xsl:otherwise></xsl:choose></xsl:attribute>
        <xsl:copy-of select="$text"/>
      </button>
    </th>
  </xsl:template>

  <xsl:template match="Release" mode="result">
    <p class="qm-message qm-message-info" data-result="Release">[$Messages released$]: <xsl:value-of select="Success"/>
      <xsl:if test="Failed != '0'">, [$Not released$]: <xsl:value-of select="Failed"/></xsl:if>
    </p>
  </xsl:template>
  <xsl:template match="Delete" mode="result">
    <p class="qm-message qm-message-info" data-result="Delete">[$Messages deleted$]: <xsl:value-of select="Success"/>
      <xsl:if test="Failed != '0'">, [$Not deleted$]: <xsl:value-of select="Failed"/></xsl:if>
    </p>
  </xsl:template>
  <xsl:template match="WhiteList" mode="result">
    <p class="qm-message qm-message-info" data-result="WhiteList">[$Always allow$]: <xsl:value-of select="Added"/>, [$Failed$]: <xsl:value-of select="Failed"/></p>
  </xsl:template>
  <xsl:template match="BlackList" mode="result">
    <p class="qm-message qm-message-info" data-result="BlackList">[$Block sender$]: <xsl:value-of select="Added"/>, [$Failed$]: <xsl:value-of select="Failed"/></p>
  </xsl:template>
  <xsl:template match="Redeliver" mode="result">
    <p class="qm-message qm-message-info" data-result="Redeliver">[$Redeliver$]: <xsl:value-of select="Success"/>, [$Failed$]: <xsl:value-of select="Failed"/></p>
  </xsl:template>
  <xsl:template match="BayesLearning" mode="result">
    <p class="qm-message qm-message-info" data-result="BayesLearning">
      <xsl:choose>
        <xsl:when test="Spam">[$Mark as junk$]: <xsl:value-of select="Spam"/></xsl:when>
        <xsl:otherwise>[$Mark as not junk$]: <xsl:value-of select="NonSpam"/></xsl:otherwise>
      </xsl:choose>
      <xsl:text>, </xsl:text>[$Failed$]: <xsl:value-of select="Failed"/>
    </p>
  </xsl:template>
  <xsl:template match="Retry" mode="result">
    <p class="qm-message qm-message-info" data-result="Retry">[$Retry$]: <xsl:value-of select="Success"/>
      <xsl:if test="Failed != '0'">, [$Not done$]: <xsl:value-of select="Failed"/></xsl:if>
    </p>
  </xsl:template>
  <xsl:template match="Reprocess" mode="result">
    <p class="qm-message qm-message-info" data-result="Reprocess">[$Reprocess$]: <xsl:value-of select="Success"/>
      <xsl:if test="Failed != '0'">, [$Not done$]: <xsl:value-of select="Failed"/></xsl:if>
    </p>
  </xsl:template>
  <xsl:template match="Fail" mode="result">
    <p class="qm-message qm-message-info" data-result="Fail">[$Fail with notice$]: <xsl:value-of select="Success"/>
      <xsl:if test="Failed != '0'">, [$Not done$]: <xsl:value-of select="Failed"/></xsl:if>
    </p>
  </xsl:template>
  <xsl:template match="FailSilent" mode="result">
    <p class="qm-message qm-message-info" data-result="FailSilent">[$Fail silently$]: <xsl:value-of select="Success"/>
      <xsl:if test="Failed != '0'">, [$Not done$]: <xsl:value-of select="Failed"/></xsl:if>
    </p>
  </xsl:template>
  <!-- The messages an action left as they were, by the reason why. -->
  <xsl:template match="NotDone" mode="result">
    <p class="qm-message qm-message-error" data-result="NotDone">[$Not done$] (<xsl:value-of select="@count"/>): <xsl:value-of select="."/></p>
  </xsl:template>
  <!-- An "All" form: how many of the filter's messages it took, and how
       many it left as they were (their reasons follow as NotDone). -->
  <xsl:template match="RetryAll" mode="result">
    <p class="qm-message qm-message-info" data-result="RetryAll">[$Retry$] ([$Every message of the filter$]): <xsl:value-of select="Success"/>
      <xsl:if test="Failed != '0'">, [$Not done$]: <xsl:value-of select="Failed"/></xsl:if>
    </p>
  </xsl:template>
  <xsl:template match="ReprocessAll" mode="result">
    <p class="qm-message qm-message-info" data-result="ReprocessAll">[$Reprocess$] ([$Every message of the filter$]): <xsl:value-of select="Success"/>
      <xsl:if test="Failed != '0'">, [$Not done$]: <xsl:value-of select="Failed"/></xsl:if>
    </p>
  </xsl:template>
  <xsl:template match="FailAll" mode="result">
    <p class="qm-message qm-message-info" data-result="FailAll">[$Fail silently$] ([$Every message of the filter$]): <xsl:value-of select="Success"/>
      <xsl:if test="Failed != '0'">, [$Not done$]: <xsl:value-of select="Failed"/></xsl:if>
    </p>
  </xsl:template>
  <xsl:template match="DeleteAll" mode="result">
    <p class="qm-message qm-message-info" data-result="DeleteAll">[$Delete$] ([$Every message of the filter$]): <xsl:value-of select="Success"/>
      <xsl:if test="Failed != '0'">, [$Not done$]: <xsl:value-of select="Failed"/></xsl:if>
    </p>
  </xsl:template>
</xsl:stylesheet>
